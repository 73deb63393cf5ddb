#pragma once
// The log export: one text file beside the log with what a bug report needs: the previous game
// session, the current one (both cut out of the daily log files by their session banners, long
// ones kept as head and tail) and the most recent crash report of the last 48 hours.
//
// The overlay starts it: it flushes the process logger, makes sure only one export runs, and
// calls `spawn` (or starts `thread_entry` on a thread of its own). The thread writes the export
// file, reveals it in the file manager and sends one `LogExportResult` back.
//
//   auto rx = shared::log_export::spawn(*shared::log_file_path(), shared::log_export::export_stamp(now));
//   ... each frame: if (auto r = rx.try_recv()) show(*r);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_base/error.hpp"
#include "tessary_rs/client/oneshot.hpp"

namespace shared::log_export {

using Path = std::filesystem::path;

inline constexpr std::uint64_t kPreviousLimit = 3 * 1024 * 1024;
inline constexpr std::uint64_t kCurrentLimit = 5 * 1024 * 1024;
inline constexpr std::uint64_t kCrashReportBytes = 256 * 1024;
inline constexpr std::chrono::seconds kCrashReportAge{172800};
inline constexpr std::string_view kSessionMarker = "=== SESSION START ";

struct ExportOutcome {
    Path path;
    std::uint64_t size = 0;
    bool trimmed = false;
};

// Success with the outcome, or failure with "{} (log file: {})".
using LogExportResult = std::expected<ExportOutcome, std::string>;
using Sender = tessary_rs::client::oneshot::Sender<LogExportResult>;
using Receiver = tessary_rs::client::oneshot::Receiver<LogExportResult>;

// "%Y%m%d-%H%M%S" in local time.
std::string export_stamp(std::chrono::system_clock::time_point when);

// Writes "export-{stamp}.log" beside the log file. `now` decides which crash reports are recent.
std::expected<ExportOutcome, ks_base::Error> run_export(const Path& log_file, std::string_view stamp,
                                               std::chrono::system_clock::time_point now);

// An open file read at offsets.
class InputFile {
public:
    static std::expected<InputFile, ks_base::Error> open(const Path& path);
    InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();
    std::expected<std::uint64_t, ks_base::Error> size() const;
    // Exactly `out.size()` bytes from `offset`; a short read is an error.
    std::expected<void, ks_base::Error> read_at(std::uint64_t offset, std::span<char> out) const;

private:
    explicit InputFile(int fd) : fd_(fd) {}
    int fd_;
};

// The export file, written through one 8192-byte buffer.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : fd_(fd) {}
    std::expected<void, ks_base::Error> write(std::string_view bytes);
    std::expected<void, ks_base::Error> flush();

private:
    int fd_;
    std::string buffer_;
};

// The start offsets of up to `wanted` sessions that begin before `from`, latest first. A session
// starts at the first byte of a line whose message begins with the session marker.
std::expected<std::vector<std::uint64_t>, ks_base::Error> split_sessions(const InputFile& file, std::uint64_t from,
                                                                std::size_t wanted);

// One section "\n##### {label} from {path} (bytes {start}..{end}) #####\n" and its bytes, cut to
// head and tail when longer than `limit`. Returns whether it was cut.
std::expected<bool, ks_base::Error> write_section(BufferedWriter& out, const InputFile& file, const Path& path,
                                         std::uint64_t start, std::uint64_t end, std::uint64_t limit,
                                         std::string_view label);

// The export thread's body: exports, reveals the file on success, sends one result.
void thread_main(Sender sender, Path log_file, std::string stamp);
// The thread's start routine; nothing escapes it.
void thread_entry(Sender sender, Path log_file, std::string stamp);

// Starts a detached export thread and returns the end its result arrives at.
Receiver spawn(Path log_file, std::string stamp);

}  // namespace shared::log_export
