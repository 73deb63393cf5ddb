#include "tessary_rs/cache/data_package_cache.hpp"

#include "tessary_rs/cache.hpp"

#include "platform/os/app_data.hpp"
#include "ks_base/json_text.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <random>
#include <unistd.h>

namespace tessary_rs::cache {
namespace fs = std::filesystem;
namespace {

bool forbidden_char(unsigned char c) {
    if (c < 0x20) return true;
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            return false;
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, alone or before a dot, in any letter case.
bool reserved_device_name(std::string_view name) {
    std::string stem = ascii_lower(name.substr(0, name.find('.')));
    static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    for (auto r : plain)
        if (stem == r) return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
           std::isdigit(static_cast<unsigned char>(stem[3]));
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// An open file, closed when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A cache file a chunk at a time, from where the file stands. A failed read ends the text and
// is kept in `error`.
class FileChunks final : public ks_base::json_text::Pieces {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    explicit FileChunks(int fd) : fd_(fd) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) size_ = static_cast<std::size_t>(st.st_size);
    }
    std::error_code error;
    std::size_t size_hint() const override { return size_; }

    bool next(std::string& piece) override {
        piece.resize(kChunk);
        for (;;) {
            const ssize_t n = ::read(fd_, piece.data(), kChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error = last_error();
            piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return n > 0;
        }
    }

private:
    int fd_;
    std::size_t size_ = 0;
};

// Whether the rest of the file is UTF-8 throughout, read a chunk at a time (a sequence split
// between chunks is checked whole).
std::expected<bool, std::error_code> utf8_file(int fd) {
    FileChunks chunks(fd);
    std::string piece, text;
    while (chunks.next(piece)) {
        text += piece;
        std::size_t cut = text.size();
        for (std::size_t k = text.size(); k > 0 && k + 3 >= text.size(); --k) {
            const auto c = static_cast<unsigned char>(text[k - 1]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (k - 1 + length > text.size()) cut = k - 1;
            break;
        }
        if (!ks_base::json_text::valid_utf8(std::string_view(text).substr(0, cut))) return false;
        text.erase(0, cut);
    }
    if (chunks.error) return std::unexpected(chunks.error);
    return text.empty();
}

// The whole of the rest of the file.
std::expected<std::string, std::error_code> read_rest(int fd) {
    FileChunks chunks(fd);
    std::string out, piece;
    while (chunks.next(piece)) out += piece;
    if (chunks.error) return std::unexpected(chunks.error);
    return out;
}

std::expected<void, std::error_code> write_all(const fs::path& path,
                                               const std::function<std::expected<void, std::error_code>(const ByteSink&)>& fill) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    const ByteSink sink = [fd](std::string_view bytes) -> std::expected<void, std::error_code> {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    };
    if (auto filled = fill(sink); !filled) {
        ::close(fd);
        return filled;
    }
    // On disk before the rename makes it visible, so a crash cannot leave a torn entry.
    if (::fsync(fd) != 0) {
        std::error_code ec(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

}  // namespace

fs::path cache_dir() {
    fs::path base;
    if (auto app_data = platform::os::local_app_data_dir()) {
        base = *app_data;
    } else {
        std::error_code ec;
        base = fs::current_path(ec);
        if (ec) ks_base::panic("failed to determine current working directory");
    }
    return base / "Tessary" / "Cache";
}

fs::path datapackage_dir(const fs::path& dir) { return dir / "datapackage"; }

std::string safe_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) out.push_back(forbidden_char(static_cast<unsigned char>(c)) ? '_' : c);
    if (out == "." || out == ".." || reserved_device_name(out)) return "_";
    // Windows drops trailing dots and spaces, which would make two names one.
    for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
    out.resize(utf8_prefix(out, kMaxFileNameBytes).size());
    return out;
}

fs::path entry_path(const fs::path& dir, std::string_view game, std::string_view checksum) {
    return dir / safe_file_name(game) / safe_file_name(fmt::format("{}.json", checksum));
}

std::optional<protocol::GameData> read_entry(const fs::path& dir, std::string_view game,
                                             std::string_view checksum) {
    const auto unreadable = [&](std::error_code ec) {
        ks_base::log::error(kLogTarget, "Missing or unreadable cache for {}: {}", game, ec.message());
        return std::nullopt;
    };
    // Read a chunk at a time, never whole: first checked for UTF-8 throughout, then read into
    // the tables.
    Fd file{::open(entry_path(dir, game, checksum).c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return unreadable(last_error());
    auto utf8 = utf8_file(file.fd);
    if (!utf8) return unreadable(utf8.error());
    if (!*utf8) return unreadable(std::make_error_code(std::errc::illegal_byte_sequence));
    if (::lseek(file.fd, 0, SEEK_SET) != 0) return unreadable(last_error());
    FileChunks chunks(file.fd);
    auto direct = read_game_data(chunks);
    if (chunks.error) return unreadable(chunks.error);
    if (!direct) {
        // Not the usual shape: the record readers decide on the whole text.
        if (::lseek(file.fd, 0, SEEK_SET) != 0) return unreadable(last_error());
        auto text = read_rest(file.fd);
        if (!text) return unreadable(text.error());
        direct = read_game_data(*text);
    }
    auto& data = *direct;
    if (!data) {
        ks_base::log::error(kLogTarget, "Failed to deserialize cached data package for {}: {}", game,
                           data.error().to_string());
        return std::nullopt;
    }
    if (data->checksum != checksum) return std::nullopt;
    return std::move(*data);
}

void write_entry(const fs::path& dir, std::string_view game, const protocol::GameData& data) {
    fs::path game_dir = dir / safe_file_name(game);
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec) {
        ks_base::log::error(kLogTarget, "Failed to create cache directory {}: {}", game_dir.string(), ec.message());
        return;
    }
    // The writer cannot fail on a GameData value (every member is a text or an integer). The text
    // goes to the file a part at a time, never held whole.
    fs::path path = game_dir / safe_file_name(fmt::format("{}.json", data.checksum));
    const auto fill = [&](const ByteSink& sink) {
        std::expected<void, std::error_code> written;
        write_game_data(data, [&](std::string_view part) {
            written = sink(part);
            return written.has_value();
        });
        return written;
    };
    if (auto ok = write_file_atomic(path, fill); !ok)
        ks_base::log::error(kLogTarget, "Failed to write cached data package to {}: {}", path.string(),
                           ok.error().message());
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes) {
    return write_file_atomic(target, [bytes](const ByteSink& sink) { return sink(bytes); });
}

std::expected<void, std::error_code> write_file_atomic(
    const fs::path& target, const std::function<std::expected<void, std::error_code>(const ByteSink&)>& fill) {
    if (!target.has_filename())
        ks_base::panic(fmt::format("write_file_atomic path must have a basename, was {}", target.string()));
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uint32_t suffix = static_cast<std::uint32_t>(gen());
    // The temporary name is the target's name with "-tmp-<digits>" behind it; a target name
    // already near the limit is shortened in the temporary name only, or no entry with a long
    // game or checksum name could ever be written.
    std::string tail = fmt::format("-tmp-{}", suffix);
    std::string base = target.filename().string();
    base.resize(utf8_prefix(base, kMaxFileNameBytes - tail.size()).size());
    fs::path temp = target;
    temp.replace_filename(base + tail);
    // A temporary file that did not become the target goes: a disk that is full would otherwise
    // fill further on every connection.
    const auto discard_temp = [&] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    };
    if (auto ok = write_all(temp, fill); !ok) {
        discard_temp();
        return ok;
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        discard_temp();
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace tessary_rs::cache
