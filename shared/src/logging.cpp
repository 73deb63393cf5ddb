#include "shared/logging.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/os/env.hpp"
#include "platform/os/fault.hpp"
#include "platform/os/thread.hpp"
#include "shared/crash_handler.hpp"
#include "shared/log_collapse.hpp"
#include "shared/mod_stack.hpp"
#include "shared/utils.hpp"

namespace shared {

namespace {

constexpr std::string_view kLoggingTarget = "shared";

std::atomic<const std::filesystem::path*> g_log_file{nullptr};

std::tm local_tm(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::tm utc_tm(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(when));
    // Lines come many to a second: the broken-down form of the last second is kept.
    thread_local bool known = false;
    thread_local std::time_t last = 0;
    thread_local std::tm last_tm{};
    if (!known || t != last) {
        last_tm = std::tm{};
        ::gmtime_r(&t, &last_tm);
        last = t;
        known = true;
    }
    return last_tm;
}

bool plain_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

void append_escaped(std::string& out, std::string_view message) {
    for (;;) {
        const auto stop = std::find_if_not(message.begin(), message.end(),
                                           [](char c) { return plain_char(static_cast<unsigned char>(c)); });
        out.append(message.begin(), stop);
        if (stop == message.end()) return;
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(*stop));
        message.remove_prefix(static_cast<std::size_t>(stop - message.begin()) + 1);
    }
}

void append_two_digits(std::string& out, int value) {
    if (value < 0 || value > 99) {
        fmt::format_to(std::back_inserter(out), "{:02}", value);
        return;
    }
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a failed log write is not reported and does not stop later lines
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

thread_local int t_frame_lines = 0;
thread_local std::uint64_t t_frames = 0;

// On a frame of the game every line is queued, warnings and errors too: a write to the file or
// the terminal costs a tenth of a millisecond or more there on a virtualised host.
bool at_once(ks_base::log::Level level) { return level <= ks_base::log::Level::Warn && t_frame_lines == 0; }

// Waits about 50 ms for a lock another thread holds for a moment at most, while it hands lines
// over; the thread that faulted may hold it for good.
template <class Lock>
bool take_briefly(Lock& lock) {
    for (int i = 0; i < 500; ++i) {
        if (lock.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
}

// The lines of one file descriptor, handed to the OS by a writer thread of its own, so that the
// frame that logs does not wait for the file system: a line is queued in the order it was logged
// and written in that order, a few hundredths of a second later at most. A line put "at once"
// (a warning or an error off the game's frames), a flush, and every line once the process has
// begun to exit are written at once by the thread that logs them, behind whatever was queued
// before them; so such a line that may be the last before a fault is in the file when its call
// returns. When the process ends abnormally (a fault, an abort, std::terminate, a panic) the fault
// paths hand what is queued to the OS first.
class LineWriter {
public:
    // `name` is the writer thread's: one per output, so that each is told apart.
    LineWriter(int fd, std::string_view name) : fd_(fd) {
        exit_flush_registry().add(this);
        // Background work: woken by a line, it never takes the core from the frame that logged it.
        auto started = platform::os::BackgroundThread::start(name, [this] { run_writer(); });
        if (started) {
            writer_ = std::move(*started);
        } else {
            direct_.store(true);  // no thread: every line is written as it is logged
        }
    }
    ~LineWriter() {
        exit_flush_registry().remove(this);
        platform::os::forget_owed_wake(this);
        {
            std::lock_guard l(queue_mutex_);
            stopping_ = true;
        }
        queue_changed_.notify_all();
        if (writer_.joinable()) writer_.join();
        flush();
    }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void put(std::string_view line, bool at_once) {
        if (at_once || direct_.load(std::memory_order_relaxed)) {
            std::lock_guard w(write_mutex_);
            write_queued_and(line);
            return;
        }
        bool wake = false;
        {
            std::lock_guard l(queue_mutex_);
            const bool below = queued_.size() < kGatherBytes;
            queued_ += line;
            // The first line after a hand-over wakes the sleeping writer; so does a run grown large
            // while it gathers.
            wake = std::exchange(sleeping_, false) || (below && queued_.size() >= kGatherBytes);
        }
        if (wake) platform::os::wake_worker(this, [this] { queue_changed_.notify_one(); });
    }

    void flush() {
        std::lock_guard w(write_mutex_);
        write_queued_and({});
    }

    bool try_flush() {
        std::unique_lock w(write_mutex_, std::try_to_lock);
        if (!w.owns_lock()) return false;
        write_queued_and({});
        return true;
    }

    // What every live writer still holds, handed to the OS now.
    static void flush_all_live() { exit_flush_registry().flush_each(); }

    // The same from a fault path: the thread that faulted may hold any lock, so none is waited
    // for longer than a moment; what cannot be had is left.
    static void flush_all_at_fault() { exit_flush_registry().flush_each_at_fault(); }

    void flush_at_fault() {
        std::unique_lock w(write_mutex_, std::defer_lock);
        if (!take_briefly(w)) return;
        std::unique_lock l(queue_mutex_, std::defer_lock);
        if (!take_briefly(l)) return;
        if (!queued_.empty()) {
            write_all(fd_, queued_);
            queued_.clear();
        }
    }

    // From now on every line is written as it is logged; what was queued is written first.
    void write_directly_from_now() {
        direct_.store(true);
        flush();
    }

private:
    // A registry of the live writers, flushed when the process exits: the installed logger is
    // never destroyed, and a line queued then would otherwise never reach its file.
    struct Registry {
        std::mutex mutex;
        std::vector<LineWriter*> writers;
        void add(LineWriter* w) {
            std::lock_guard l(mutex);
            if (writers.empty() && !registered) {
                registered = true;
                std::atexit([] { exit_flush_registry().flush_all(); });
            }
            writers.push_back(w);
        }
        void remove(LineWriter* w) {
            std::lock_guard l(mutex);
            std::erase(writers, w);
        }
        void flush_each() {
            std::lock_guard l(mutex);
            for (LineWriter* w : writers) w->flush();
        }
        void flush_all() {
            std::lock_guard l(mutex);
            for (LineWriter* w : writers) w->write_directly_from_now();
        }
        void flush_each_at_fault() {
            std::unique_lock l(mutex, std::defer_lock);
            if (!take_briefly(l)) return;
            for (LineWriter* w : writers) w->flush_at_fault();
        }
        bool registered = false;
    };
    static Registry& exit_flush_registry() {
        static auto* registry = new Registry;  // records may arrive during exit
        return *registry;
    }

    // Under write_mutex_: what is queued, then `line`, in one write.
    void write_queued_and(std::string_view line) {
        {
            std::lock_guard l(queue_mutex_);
            if (!queued_.empty()) {
                std::swap(writing_, queued_);
                queued_.clear();
            }
        }
        if (!line.empty()) writing_.append(line);
        if (writing_.empty()) return;
        write_all(fd_, writing_);
        writing_.clear();
    }

    // The writer sleeps until a line is queued: nothing wakes it on a timer, so a quiet client
    // keeps no core awake. Lines come in runs (one a frame while the received items are handed
    // out), so once woken it gathers for a period and hands what came to the OS together: a run
    // costs its frames one wake-up of the writer (a system call) per period, not one per line.
    void run_writer() {
        std::unique_lock l(queue_mutex_);
        for (;;) {
            while (queued_.empty() && !stopping_) {
                sleeping_ = true;
                queue_changed_.wait(l);
                sleeping_ = false;
            }
            if (queued_.empty()) return;  // stopping, and everything written
            queue_changed_.wait_for(l, kGatherTime, [&] { return stopping_ || queued_.size() >= kGatherBytes; });
            l.unlock();
            {
                std::lock_guard w(write_mutex_);
                write_queued_and({});
            }
            l.lock();
        }
    }

    static constexpr auto kGatherTime = std::chrono::milliseconds(25);
    static constexpr std::size_t kGatherBytes = 64u << 10;

    int fd_;  // stays open for the rest of the process
    std::mutex write_mutex_;  // held while lines are handed to the OS: one writer at a time, in order
    std::string writing_;     // under write_mutex_
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::string queued_;  // lines logged and not yet taken by a writer, in order
    bool stopping_ = false;
    bool sleeping_ = false;  // the writer waits for a line, and the next one queued wakes it
    std::atomic<bool> direct_{false};
    platform::os::BackgroundThread writer_;
};

class TerminalOutput final : public logging::Output {
public:
    TerminalOutput()
        : colour_out_(::isatty(STDOUT_FILENO) == 1), colour_err_(::isatty(STDERR_FILENO) == 1) {}

    ks_base::log::Level least_severe() const override { return ks_base::log::Level::Warn; }

    void write(const ks_base::log::Record& r, std::chrono::system_clock::time_point when) override {
        bool to_err = r.level == ks_base::log::Level::Error;
        bool colour = to_err ? colour_err_ : colour_out_;
        std::string line;
        if (colour) {
            const char* code = r.level == ks_base::log::Level::Error  ? "\x1b[31m"
                               : r.level == ks_base::log::Level::Warn ? "\x1b[33m"
                                                             : "";
            std::tm tm = utc_tm(when);
            line = fmt::format("{:02}:{:02}:{:02} [{}{}\x1b[0m] {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                               code, ks_base::log::level_name(r.level), logging::escape_controls(r.message));
        } else {
            line = logging::format_line(when, r.level, r.message);
        }
        (to_err ? err_ : out_).put(line, at_once(r.level));
    }

    void flush() override {
        out_.flush();
        err_.flush();
    }

    bool try_flush() override { return out_.try_flush() && err_.try_flush(); }

private:
    bool colour_out_;
    bool colour_err_;
    LineWriter out_{STDOUT_FILENO, "ks-log-stdout"};
    LineWriter err_{STDERR_FILENO, "ks-log-stderr"};
};

// Info and above to the log file.
class FileOutput final : public logging::Output {
public:
    explicit FileOutput(int fd) : writer_(fd, "ks-log-file") {}

    ks_base::log::Level least_severe() const override { return ks_base::log::Level::Info; }

    void write(const ks_base::log::Record& r, std::chrono::system_clock::time_point when) override {
        writer_.put(logging::format_line(when, r.level, r.message), at_once(r.level));
    }

    void flush() override { writer_.flush(); }

    bool try_flush() override { return writer_.try_flush(); }

private:
    LineWriter writer_;
};

}  // namespace

namespace logging {

std::string escape_controls(std::string_view message) {
    if (std::all_of(message.begin(), message.end(), plain_char)) return std::string(message);
    std::string out;
    out.reserve(message.size() + 16);
    append_escaped(out, message);
    return out;
}

// Put together by hand: every line of the log file passes here, on the frame that logs it.
std::string format_line(std::chrono::system_clock::time_point when, ks_base::log::Level level,
                        std::string_view message) {
    const std::tm tm = utc_tm(when);
    const std::string_view name = ks_base::log::level_name(level);
    std::string line;
    line.reserve(message.size() + name.size() + 16);
    append_two_digits(line, tm.tm_hour);
    line.push_back(':');
    append_two_digits(line, tm.tm_min);
    line.push_back(':');
    append_two_digits(line, tm.tm_sec);
    line.append(" [");
    line.append(name);
    line.append("] ");
    append_escaped(line, message);
    line.push_back('\n');
    return line;
}

std::string session_banner(std::chrono::system_clock::time_point when, unsigned long pid) {
    return fmt::format(
        "{}{} | pid {} | this file is APPENDED across launches: everything above belongs to an "
        "earlier run ===",
        "=== SESSION START ", fmt::format("{:%Y-%m-%d %H:%M:%S}", local_tm(when)), pid);
}

std::string log_file_name(std::chrono::system_clock::time_point when) {
    return fmt::format("tessary-{:%Y-%m-%d}.log", local_tm(when));
}

FrameLines::FrameLines() {
    if (t_frame_lines++ == 0) ++t_frames;
}
FrameLines::~FrameLines() { --t_frame_lines; }

std::uint64_t current_frame() { return t_frame_lines > 0 ? t_frames : 0; }

std::unique_ptr<Output> make_terminal_output() { return std::make_unique<TerminalOutput>(); }
std::unique_ptr<Output> make_file_output(int fd) { return std::make_unique<FileOutput>(fd); }

void flush_file_outputs() { LineWriter::flush_all_live(); }

void flush_file_outputs_at_fault() { LineWriter::flush_all_at_fault(); }

namespace {

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void flush_then_terminate() {
    flush_file_outputs_at_fault();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void arm_fault_flush() {
    static std::once_flag armed;
    std::call_once(armed, [] {
        platform::os::set_abort_hook([] { flush_file_outputs_at_fault(); });
        g_previous_terminate = std::set_terminate(flush_then_terminate);
    });
}

CombinedLogger::CombinedLogger(std::vector<std::unique_ptr<Output>> outputs, ks_base::Clock& clock)
    : outputs_(std::move(outputs)), clock_(clock) {}

bool CombinedLogger::enabled(ks_base::log::Level level, std::string_view) const {
    for (auto& o : outputs_)
        if (level <= o->least_severe()) return true;
    return false;
}

void CombinedLogger::write(const ks_base::log::Record& record) {
    auto when = clock_.wall_now();
    for (auto& o : outputs_)
        if (record.level <= o->least_severe()) o->write(record, when);
}

void CombinedLogger::log(const ks_base::log::Record& record) {
    // A frame of the game does not wait while another thread hands its warning to the OS: each
    // output keeps its own lines whole and in order.
    if (t_frame_lines > 0) {
        write(record);
        return;
    }
    std::lock_guard l(write_mutex_);
    write(record);
}

bool CombinedLogger::try_log(const ks_base::log::Record& record) {
    std::unique_lock l(write_mutex_, std::try_to_lock);
    if (!l.owns_lock()) return false;
    write(record);
    return true;
}

void CombinedLogger::flush() {
    std::lock_guard l(write_mutex_);
    for (auto& o : outputs_) o->flush();
}

bool CombinedLogger::try_flush() {
    std::unique_lock l(write_mutex_, std::try_to_lock);
    if (!l.owns_lock()) return false;
    bool complete = true;
    for (auto& o : outputs_) complete = o->try_flush() && complete;
    return complete;
}

ks_base::log::LevelFilter CombinedLogger::max_level() const {
    auto most = ks_base::log::LevelFilter::Off;
    for (auto& o : outputs_) most = std::max(most, static_cast<ks_base::log::LevelFilter>(o->least_severe()));
    return most;
}

std::expected<SetupResult, std::string> setup_in(const std::filesystem::path& base) {
    ks_base::Clock& clock = ks_base::system_clock();
    std::vector<std::unique_ptr<Output>> outputs;
    outputs.push_back(make_terminal_output());

    SetupResult result;
    std::error_code ec;
    std::filesystem::path folder = base / "log";
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        result.file_problem = fmt::format("the log folder {} could not be created ({})", folder.string(), ec.message());
    } else {
        std::filesystem::path file = folder / log_file_name(clock.wall_now());
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            result.file_problem = fmt::format("the log file {} could not be opened ({})", file.string(),
                                              std::generic_category().message(errno));
        } else {
            std::error_code abs_ec;
            auto absolute = std::filesystem::absolute(file, abs_ec);
            result.log_file = abs_ec ? file : absolute;
            outputs.push_back(make_file_output(fd));
        }
    }

    auto combined = std::make_unique<CombinedLogger>(std::move(outputs), clock);
    ks_base::log::LevelFilter level = combined->max_level();
    auto front = std::make_unique<log_collapse::CollapsingLogger>(
        std::move(combined), [] { return ks_base::system_clock().now(); });
    if (auto installed = ks_base::log::set_logger(std::move(front)); !installed) {
        return std::unexpected(installed.error());
    }
    ks_base::log::set_max_level(level);
    arm_fault_flush();
    if (result.log_file) {
        const std::filesystem::path* expected = nullptr;
        auto* recorded = new std::filesystem::path(*result.log_file);
        if (!g_log_file.compare_exchange_strong(expected, recorded)) delete recorded;
    }
    return result;
}

}  // namespace logging

std::optional<std::filesystem::path> log_file_path() {
    if (auto* p = g_log_file.load(std::memory_order_acquire)) return *p;
    return std::nullopt;
}

void write_session_banner() {
    if (!ks_base::log::level_enabled(ks_base::log::Level::Info)) return;
    ks_base::log::info(kLoggingTarget, "{}", logging::session_banner(ks_base::system_clock().wall_now(), platform::os::process_id()));
}

namespace {

std::atomic<const std::string*> g_file_problem{nullptr};

// A logger without its file is said where the player looks (standard error here, the client
// window once it is built), not only in the file that is not there.
void note_file_problem(const logging::SetupResult& setup) {
    if (!setup.file_problem) return;
    std::fputs(fmt::format("TY client: {}; file logging is OFF this session\n", *setup.file_problem).c_str(), stderr);
    const std::string* expected = nullptr;
    auto* kept = new std::string(*setup.file_problem);
    if (!g_file_problem.compare_exchange_strong(expected, kept)) delete kept;
}

}  // namespace

std::optional<std::string> file_logging_problem() {
    if (const auto* p = g_file_problem.load(std::memory_order_acquire)) return *p;
    return std::nullopt;
}

std::expected<void, std::string> init_logging_fallback() {
    auto setup = logging::setup_in(".");
    if (!setup) return std::unexpected(setup.error());
    note_file_problem(*setup);
    write_session_banner();
    crash_handler::arm(std::filesystem::path(".") / "log");
    return {};
}

void init_logging() {
    // Before the log file's first line: a write past a file-size limit fails (and is said) rather
    // than ends the game.
    platform::os::install_fault_handlers();
    auto folder = utils::client_dll_path();
    if (!folder) {
        if (auto fallback = init_logging_fallback(); !fallback) {
            std::fputs(fmt::format("TY client: client DLL directory unavailable ({}) and logger init FAILED "
                                   "for current directory ({}); file logging is OFF this session\n",
                                   folder.error().message, fallback.error())
                           .c_str(),
                       stderr);
            return;
        }
        ks_base::log::info(kLoggingTarget, "Failed to determine client DLL directory, logging to current directory instead.");
    } else if (auto setup = logging::setup_in(*folder); setup) {
        note_file_problem(*setup);
        write_session_banner();
        crash_handler::arm(*folder / "log");
        if (setup->file_problem) {
            ks_base::log::warn(kLoggingTarget, "Logger initialized beside client DLL without a log file: {}", *setup->file_problem);
        } else {
            ks_base::log::info(kLoggingTarget, "Logger initialized beside client DLL: {}", (*folder / "log").string());
        }
    } else {
        std::fputs(fmt::format("TY client: logger init FAILED beside client DLL at {} ({}); trying current "
                               "directory\n",
                               folder->string(), setup.error())
                       .c_str(),
                   stderr);
        if (auto fallback = init_logging_fallback(); !fallback) {
            std::fputs(fmt::format("TY client: fallback logger init FAILED too ({}); file logging is OFF "
                                   "this session\n",
                                   fallback.error())
                           .c_str(),
                       stderr);
            return;
        }
    }
    mod_stack::report();
}

}  // namespace shared
