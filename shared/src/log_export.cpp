/*
 * Builds one export file from the log: a header, the previous session, the current one and the
 * latest recent crash report. spawn starts a detached thread that runs run_export, reveals the
 * finished file and sends the result through a oneshot channel to the receiver that spawn
 * returned. Sessions are located by searching the log backwards for the start-up banner, so a
 * large log need not be read from its beginning. The text passes through one buffered writer into
 * a temporary file, which takes the target's name only after the last flush succeeded.
 */
#include "shared/log_export.hpp"
#include "platform/os/files.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "platform/os/error.hpp"
#include "platform/os/fault.hpp"
#include "platform/os/thread.hpp"
#include "shared/overlay_explorer.hpp"

namespace shared::log_export {

namespace {

constexpr std::size_t kWriteBuffer = 8192;
// The session search holds about this much of the log at a time, however large the file is.
constexpr std::uint64_t kWindow = 1024 * 1024;
constexpr std::uint64_t kBackBlock = 4096;
constexpr std::size_t kCopyChunk = 64 * 1024;

// Call it right after the failing call, before anything else can change the system's last error.
ks_base::Error system_error() { return ks_base::Error(platform::os::last_error().to_string()); }

template <class T>
std::unexpected<ks_base::Error> fail(std::expected<T, ks_base::Error>&& e) {
    return std::unexpected(std::move(e).error());
}

// The line prefix the logger writes before every message: "HH:MM:SS [LEVEL] ".
bool is_line_prefix(std::string_view s) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // With shorter text the fixed positions below would lie past the end.
    if (s.size() < 12) return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (!digit(s[static_cast<std::size_t>(i)])) return false;
    if (s[2] != ':' || s[5] != ':' || s[8] != ' ' || s[9] != '[') return false;
    // The rest must equal a level name exactly, so "12:34:56 [INFO] " passes and the same text
    // with one more character does not.
    std::string_view level = s.substr(10);
    for (std::string_view name : {"INFO] ", "WARN] ", "ERROR] "})
        if (level == name) return true;
    return false;
}

// Whether `name` is valid UTF-8 text.
bool valid_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A
        // continuation byte in this place gives 0 and fails.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

struct FolderEntry {
    std::string name;
    Path path;
};

// The folder's entries with text names; a listing that fails counts as an empty folder.
std::vector<FolderEntry> list_folder(const Path& folder) {
    std::vector<FolderEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        std::string name = it->path().filename().native();
        if (!valid_text(name)) continue;
        out.push_back({std::move(name), it->path()});
    }
    // A failed increment turns the iterator into the end one and so leaves the loop, which is why
    // ec is checked once more here.
    if (ec) return {};
    return out;
}

}  // namespace

// Local time to the second. Two stamps taken within one second are equal, so the later export
// would replace the earlier one.
std::string export_stamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return fmt::format("{:%Y%m%d-%H%M%S}", tm);
}

// O_CLOEXEC keeps the descriptor out of programs started while the export runs.
std::expected<InputFile, ks_base::Error> InputFile::open(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error());
    return InputFile(fd);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The size at the time of the call; a log that is still being written may grow past it.
std::expected<std::uint64_t, ks_base::Error> InputFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(system_error());
    return static_cast<std::uint64_t>(st.st_size);
}

// Fills all of `out` or fails; meeting the end of the file early is an error. pread takes its own
// offset and leaves the descriptor's position alone, so reads at different places do not disturb
// each other.
std::expected<void, ks_base::Error> InputFile::read_at(std::uint64_t offset, std::span<char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error());
        if (n == 0) return std::unexpected(ks_base::Error("failed to fill whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Gathers small pieces so that many of them share one system call. With 8000 bytes held, a piece
// of 300 would make 8300, over 8192: the 8000 are flushed and the 300 wait in the buffer.
std::expected<void, ks_base::Error> BufferedWriter::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
        if (auto f = flush(); !f) return f;
    }
    // The buffer is empty here: a non-empty one plus this many bytes exceeds the limit and was
    // flushed above.
    if (bytes.size() >= kWriteBuffer) {
        buffer_.assign(bytes);
        return flush();
    }
    buffer_.append(bytes);
    return {};
}

// The system may take only a part of the bytes, so the loop goes on with the rest. The buffer is
// cleared only once all of it is out. Whoever writes must flush at the end, as run_export does.
std::expected<void, ks_base::Error> BufferedWriter::flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error());
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
}

// Returns the offsets of up to `wanted` banner lines before `from`, newest first; fewer if the
// file holds fewer, none for an empty file. With sessions starting at 0, 500 and 900 and two
// wanted, the result is 900, 500.
std::expected<std::vector<std::uint64_t>, ks_base::Error> split_sessions(const InputFile& file, std::uint64_t from,
                                                                std::size_t wanted) {
    const std::uint64_t marker_len = kSessionMarker.size();
    std::vector<std::uint64_t> starts;
    std::string window;
    std::uint64_t search_end = from;
    while (starts.size() < wanted && search_end > 0) {
        std::optional<std::uint64_t> found;
        std::uint64_t window_end = search_end;  // the part of this window not searched before
        while (!found) {
            // With 3 MiB to search, the first window covers the third MiB; if it holds no banner,
            // the next covers the second MiB plus the marker's length.
            const std::uint64_t window_start = window_end > kWindow ? window_end - kWindow : 0;
            // Reach into the window searched before by the marker's length, so that a marker cut
            // by the window's edge is found.
            const std::uint64_t read_end = std::min(search_end, window_end + marker_len);
            window.resize(read_end - window_start);
            if (auto r = file.read_at(window_start, window); !r) return std::unexpected(r.error());

            // Hits are tried from the last one back. After position 0 the walk stops, because pos
            // - 1 would wrap round to the largest value.
            for (std::size_t pos = window.rfind(kSessionMarker); pos != std::string::npos;
                 pos = pos == 0 ? std::string::npos : window.rfind(kSessionMarker, pos - 1)) {
                const std::uint64_t marker_at = window_start + pos;
                std::uint64_t line_start;
                const std::size_t lf = pos == 0 ? std::string::npos : window.rfind('\n', pos - 1);
                if (lf != std::string::npos) {
                    line_start = window_start + lf + 1;
                } else if (window_start == 0) {
                    line_start = 0;
                } else {
                    // The line began before this window: find its start in small blocks.
                    line_start = 0;
                    std::string block;
                    // Goes back until a line feed or the start of the file, where line_start stays
                    // 0. A line feed just before the window gives a line_start equal to
                    // window_start.
                    for (std::uint64_t block_end = window_start; block_end > 0;) {
                        const std::uint64_t block_start = block_end > kBackBlock ? block_end - kBackBlock : 0;
                        block.resize(block_end - block_start);
                        if (auto r = file.read_at(block_start, block); !r) return std::unexpected(r.error());
                        if (auto nl = block.rfind('\n'); nl != std::string::npos) {
                            line_start = block_start + nl + 1;
                            break;
                        }
                        block_end = block_start;
                    }
                }
                // Only the banner's own line counts: the marker right after the line's prefix. A
                // peer's text cannot start a line (its line breaks are escaped), so a marker it
                // carries sits further in.
                std::string prefix(marker_at - line_start <= 32 ? marker_at - line_start : 0, '\0');
                // The longest accepted prefix, "12:34:56 [ERROR] ", has 17 bytes, so a marker more
                // than 32 bytes into its line is dismissed without a look at the text.
                if (marker_at - line_start <= 32) {
                    // A line that began before the window has its prefix read from the file, since
                    // the window does not hold its first bytes.
                    if (line_start >= window_start) {
                        prefix.assign(window, line_start - window_start, prefix.size());
                    } else if (auto r = file.read_at(line_start, prefix); !r) {
                        return std::unexpected(r.error());
                    }
                    if (is_line_prefix(prefix)) {
                        found = line_start;
                        break;
                    }
                }
            }
            if (found || window_start == 0) break;
            window_end = window_start;
        }
        if (!found) break;  // the file's beginning has been searched
        starts.push_back(*found);
        // The next search ends where this session begins, so the same banner cannot be found
        // twice.
        search_end = *found;
    }
    return starts;
}

// Copies the bytes from start up to end under a heading: whole if they fit the limit, otherwise as
// a head and a tail with a note between them. The result says whether the section was shortened.
// start must not lie above end, because the length is an unsigned difference.
std::expected<bool, ks_base::Error> write_section(BufferedWriter& out, const InputFile& file, const Path& path,
                                         std::uint64_t start, std::uint64_t end, std::uint64_t limit,
                                         std::string_view label) {
    if (auto w = out.write(fmt::format("\n##### {} from {} (bytes {}..{}) #####\n", label, path.string(), start, end));
        !w) {
        return std::unexpected(w.error());
    }
    const std::uint64_t length = end - start;
    std::string chunk;
    if (length <= limit) {
        for (std::uint64_t at = start; at < end;) {
            // The last chunk takes what is left: 150 KiB go as 64, 64 and 22.
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, end - at)));
            if (auto r = file.read_at(at, chunk); !r) return std::unexpected(r.error());
            if (auto w = out.write(chunk); !w) return std::unexpected(w.error());
            at += chunk.size();
        }
        return false;
    }
    // Head: the first quarter, ended after its last line feed.
    chunk.resize(static_cast<std::size_t>(limit / 4));
    if (auto r = file.read_at(start, chunk); !r) return std::unexpected(r.error());
    std::string_view head = chunk;
    // Without a line feed the head is kept as it is, even if it ends inside a line.
    if (auto lf = head.rfind('\n'); lf != std::string_view::npos) head = head.substr(0, lf + 1);
    if (auto w = out.write(head); !w) return std::unexpected(w.error());
    if (auto w = out.write(fmt::format("\n##### ... {} bytes of this session omitted to keep the export small ... #####\n",
                                       length - limit));
        !w) {
        return std::unexpected(w.error());
    }
    // Tail: the rest of the limit before the end, begun after its first line feed.
    const std::uint64_t tail_len = limit - limit / 4;
    chunk.resize(static_cast<std::size_t>(tail_len));
    if (auto r = file.read_at(end - tail_len, chunk); !r) return std::unexpected(r.error());
    std::string_view tail = chunk;
    if (auto lf = tail.find('\n'); lf != std::string_view::npos) tail = tail.substr(lf + 1);
    if (auto w = out.write(tail); !w) return std::unexpected(w.error());
    return true;
}

// Writes the export into the log's own folder and returns its path, its size and whether a section
// was shortened. The time passed as `now` serves only to judge the age of crash reports; the name
// and the header use the stamp.
std::expected<ExportOutcome, ks_base::Error> run_export(const Path& log_file, std::string_view stamp,
                                               std::chrono::system_clock::time_point now) {
    const Path folder = log_file.parent_path();
    // A bare file name has an empty parent path and is refused.
    if (folder.empty()) return std::unexpected(ks_base::Error("log file has no parent directory"));
    const Path target = folder / fmt::format("export-{}.log", stamp);
    // Written beside the target and renamed over it once complete, so that a half-written export
    // never stands under the export's name.
    auto temporary = platform::os::TemporaryFile::create(target);
    if (!temporary) return std::unexpected(ks_base::Error(temporary.error().to_string()));
    const int fd = temporary->fd();
    bool trimmed = false;
    // As a lambda, the body can leave at any failing step with a return, and the one check below
    // decides whether the file is put in place.
    auto body = [&]() -> std::expected<void, ks_base::Error> {
        BufferedWriter out(fd);
        auto put = [&](std::string_view text) { return out.write(text); };
        if (auto w = put(fmt::format("Tessary client log export, {}. Holds the previous and current game sessions.\n", stamp)); !w) return w;
        if (auto w = put(fmt::format("Attach this file to your bug report as-is. Source: {}\n", log_file.string())); !w) return w;

        auto log = InputFile::open(log_file);
        if (!log) return std::unexpected(log.error());
        // Taken once and used as the end of both the search and the current section, so lines
        // logged during the export are left out.
        auto size = log->size();
        if (!size) return std::unexpected(size.error());
        auto starts = split_sessions(*log, *size, 2);
        if (!starts) return std::unexpected(starts.error());

        bool previous_written = false;
        if (starts->size() == 2) {
            // The starts are newest first: [1] begins the previous session, and [0], where the
            // current one begins, ends it.
            auto cut = write_section(out, *log, log_file, (*starts)[1], (*starts)[0], kPreviousLimit, "PREVIOUS SESSION");
            if (!cut) return std::unexpected(cut.error());
            trimmed = trimmed || *cut;
            previous_written = true;
        } else if (starts->size() == 1) {
            // The latest earlier day's file: the greatest name below ours ("tessary-YYYY-MM-DD.log").
            const std::string current = log_file.filename().string();
            std::optional<FolderEntry> previous;
            for (auto& e : list_folder(folder)) {
                // Names are compared as text, which for dates of fixed width is the order of the
                // days. Skipping names from ours upward also leaves out the current file.
                if (!e.name.starts_with("tessary-") || !e.name.ends_with(".log") || e.name >= current) continue;
                if (!previous || e.name > previous->name) previous = e;
            }
            if (previous) {
                auto prev = InputFile::open(previous->path);
                if (!prev) return std::unexpected(prev.error());
                auto prev_size = prev->size();
                if (!prev_size) return std::unexpected(prev_size.error());
                auto prev_starts = split_sessions(*prev, *prev_size, 1);
                if (!prev_starts) return std::unexpected(prev_starts.error());
                // The last session of that file; if it has no banner, the whole file is taken.
                const std::uint64_t from = prev_starts->empty() ? 0 : prev_starts->front();
                auto cut = write_section(out, *prev, previous->path, from, *prev_size, kPreviousLimit, "PREVIOUS SESSION");
                if (!cut) return std::unexpected(cut.error());
                trimmed = trimmed || *cut;
                previous_written = true;
            }
        }
        if (!previous_written) {
            if (auto w = put("\n##### PREVIOUS SESSION: none found #####\n"); !w) return w;
        }

        // Without a banner the whole file counts as the current session, still subject to the
        // limit.
        const std::uint64_t current_start = starts->empty() ? 0 : starts->front();
        auto cut = write_section(out, *log, log_file, current_start, *size, kCurrentLimit, "CURRENT SESSION");
        if (!cut) return std::unexpected(cut.error());
        trimmed = trimmed || *cut;

        // The crash report written last within the age limit; on equal times the one listed later.
        std::optional<FolderEntry> crash;
        std::chrono::system_clock::time_point crash_time{};
        for (auto& e : list_folder(folder)) {
            if (!e.name.starts_with("crash-") || !e.name.ends_with(".txt")) continue;
            struct stat st {};
            // A report that cannot be examined, such as one deleted since the listing, is passed
            // over.
            if (::stat(e.path.c_str(), &st) != 0) continue;
            const std::chrono::system_clock::time_point written{
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
            // A write time later than `now`, as after the clock was set back, counts as age zero
            // instead of a negative age.
            const auto age = written > now ? std::chrono::system_clock::duration::zero() : now - written;
            if (age > kCrashReportAge) continue;
            if (!crash || written >= crash_time) {
                crash = e;
                crash_time = written;
            }
        }
        if (crash) {
            auto report = InputFile::open(crash->path);
            if (!report) return std::unexpected(report.error());
            auto report_size = report->size();
            if (!report_size) return std::unexpected(report_size.error());
            if (auto w = put(fmt::format("\n##### CRASH REPORT {} #####\n", crash->path.string())); !w) return w;
            // A report longer than the limit is cut to its beginning; a shorter one is read whole.
            std::string bytes(static_cast<std::size_t>(std::min(*report_size, kCrashReportBytes)), '\0');
            if (auto r = report->read_at(0, bytes); !r) return r;
            if (auto w = put(bytes); !w) return w;
        }
        // The writer may still hold up to 8192 bytes, and they must be in the file before it takes
        // the export's name.
        if (auto f = out.flush(); !f) return f;
        return {};
    }();
    // A failure leaves no temporary behind (it goes with `temporary`).
    if (!body) return std::unexpected(body.error());
    if (auto placed = temporary->put_in_place(); !placed) return std::unexpected(ks_base::Error(placed.error().to_string()));
    std::error_code ec;
    const auto written = std::filesystem::file_size(target, ec);
    if (ec) return std::unexpected(ks_base::Error(ec.message()));
    return ExportOutcome{target, written, trimmed};
}

void thread_main(Sender sender, Path log_file, std::string stamp) {
    const auto now = std::chrono::system_clock::now();
    auto outcome = run_export(log_file, stamp, now);
    if (outcome) {
        // The path is used before the next line moves the outcome into the result.
        overlay::reveal_in_explorer(outcome->path);
        sender.send(LogExportResult(std::move(*outcome)));
    } else {
        sender.send(std::unexpected(fmt::format("{} (log file: {})", outcome.error(), log_file.string())));
    }
}

void thread_entry(Sender sender, Path log_file, std::string stamp) {
    platform::os::name_this_thread("ks-log-export");
    platform::os::ensure_alternate_signal_stack();
    // An exception that left the thread's function would end the whole process through
    // std::terminate.
    try {
        thread_main(std::move(sender), std::move(log_file), std::move(stamp));
    } catch (...) {
        // The sender went with the unwinding: the overlay sees the channel closed without a result.
    }
}

// The thread is detached and cannot be joined; the returned receiver is the caller's link to its
// outcome.
Receiver spawn(Path log_file, std::string stamp) {
    auto [tx, rx] = tessary_rs::client::oneshot::channel<LogExportResult>();
    std::thread(thread_entry, std::move(tx), std::move(log_file), std::move(stamp)).detach();
    // A structured binding is not moved by a plain return, so the move is written out.
    return std::move(rx);
}

}  // namespace shared::log_export
