#pragma once
// The process logger and the daily log file "tessary-%Y-%m-%d.log" in the folder "log" beside the
// client library. Lines are "HH:MM:SS [LEVEL] message" with the UTC time of day; the file name and
// the session banner use the local date. The terminal takes warn and above, the file info and
// above; each output hands its lines to the OS from a writer thread of its own (see FrameLines).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"

namespace shared {

// Sets the process logger up beside the client library (falling back to the current directory),
// writes the session banner, arms the crash handler and runs the mod-stack report. Never fails
// outward; failures are written to standard error.
void init_logging();

// The absolute path of this session's log file, or nothing when there is no file output.
std::optional<std::filesystem::path> log_file_path();

// Why this session writes no log file ("the log folder ... could not be created (...)"), once the
// logger is set up without one; the client window says it, beside standard error.
std::optional<std::string> file_logging_problem();

// Sets the logger up in the current directory.
std::expected<void, std::string> init_logging_fallback();

// Logs the session banner when the maximum level admits info.
void write_session_banner();

namespace logging {

// The message with every C0 control character but tab, and DEL, written as \u{..} (lower-case
// hexadecimal, no padding), so that a text from a peer can neither colour or clear the terminal
// nor break its line and pass a fake session banner to the export.
std::string escape_controls(std::string_view message);

// "HH:MM:SS [LEVEL] message\n" with the UTC time of day of `when`; the message escaped.
std::string format_line(std::chrono::system_clock::time_point when, ks_base::log::Level level,
                        std::string_view message);

// The banner's message for a local date-time and a process id.
std::string session_banner(std::chrono::system_clock::time_point when, unsigned long pid);

// "tessary-%Y-%m-%d.log" for the local date of `when`.
std::string log_file_name(std::chrono::system_clock::time_point when);

// One output of the combined logger.
class Output {
public:
    virtual ~Output() = default;
    virtual ks_base::log::Level least_severe() const = 0;
    virtual void write(const ks_base::log::Record& record, std::chrono::system_clock::time_point when) = 0;
    virtual void flush() = 0;
    // The same without waiting for a lock; false when the flush was skipped.
    virtual bool try_flush() {
        flush();
        return true;
    }
};

// Warn and above; errors to standard error, the rest to standard output; the level word coloured
// when the stream is a terminal. Written at once, except on a frame (FrameLines): queued then.
std::unique_ptr<Output> make_terminal_output();

// Info and above to an open file descriptor. Info lines are handed to the OS by a writer thread,
// in the order they were logged; warnings and errors off a frame (FrameLines) and a flush write
// everything logged before them at once. Lines still queued when the process exits are written
// then.
std::unique_ptr<Output> make_file_output(int fd);

// While one lives on a thread, the warnings and errors that thread logs are queued for the
// outputs' writer threads like the info lines: the game's frames (the client's task and its
// overlay) hold one, so that no frame waits for the file system or the terminal.
class FrameLines {
public:
    FrameLines();
    ~FrameLines();
    FrameLines(const FrameLines&) = delete;
    FrameLines& operator=(const FrameLines&) = delete;
};

// The frame of the game this thread is on (the outermost FrameLines that lives): a number that
// differs from the thread's earlier frames; 0 off a frame.
std::uint64_t current_frame();

// Hands every line the outputs still hold to the OS now, so that a reader of the file finds
// every line logged so far; unlike a flush of the logger it writes no repeat summaries early.
void flush_file_outputs();

// The same from a fault path (crash handler, abort, std::terminate, panic hook): no lock is waited
// for longer than a moment, since the thread that faulted may hold it.
void flush_file_outputs_at_fault();

// Makes an abort and std::terminate hand the queued lines to the OS before the process ends
// (the logger's set-up does this; later calls do nothing).
void arm_fault_flush();

// The outputs in order (terminal, file) behind one logger, stamped by `clock`.
class CombinedLogger final : public ks_base::log::Logger {
public:
    CombinedLogger(std::vector<std::unique_ptr<Output>> outputs, ks_base::Clock& clock);
    bool enabled(ks_base::log::Level level, std::string_view target) const override;
    void log(const ks_base::log::Record& record) override;
    void flush() override;
    bool try_log(const ks_base::log::Record& record) override;
    bool try_flush() override;
    // The most verbose level among the outputs.
    ks_base::log::LevelFilter max_level() const;

private:
    void write(const ks_base::log::Record& record);

    std::vector<std::unique_ptr<Output>> outputs_;
    ks_base::Clock& clock_;
    std::mutex write_mutex_;  // one record at a time through all outputs
};

struct SetupResult {
    std::optional<std::filesystem::path> log_file;  // set when the file output exists
    // Why there is no file output: the log folder could not be created or the file not opened.
    std::optional<std::string> file_problem;
};

// One set-up in base folder `base`: terminal output, the log file under base/"log" when it can be
// opened, the collapsing front, installation as the process logger.
std::expected<SetupResult, std::string> setup_in(const std::filesystem::path& base);

}  // namespace logging

}  // namespace shared
