#pragma once
// The logging facade every module logs through: a level, a target (the module path, for example
// "shared::crash_handler") and a message. The process installs one `Logger` once; records below
// the process-wide maximum level are dropped before their message is rendered.
//
//   ks_base::log::info("kestrune_tessary::game", "CSTask found after {} attempts", n);

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ks_base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level that is let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
    // The same without ever waiting for a lock: false when the record (or the flush) was skipped
    // because a lock was held. For callers that may run while their own thread holds one, such
    // as a fault handler.
    virtual bool try_log(const Record& record) {
        log(record);
        return true;
    }
    virtual bool try_flush() {
        flush();
        return true;
    }
    // Writes what the logger holds back for later (counts of repeated lines) now, without
    // flushing the outputs, so that a frame may call it. Nothing, for a logger that holds none.
    virtual void write_held_back() {}
};

// Installs the process logger. Fails when one is installed already; the logger then stays the
// first one for the rest of the process.
std::expected<void, std::string> set_logger(std::unique_ptr<Logger> logger);
bool logger_installed();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

inline bool level_enabled(Level level) {
    extern std::atomic<std::uint8_t> g_max_level;
    return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands an already rendered record to the installed logger (and to a live capture).
void dispatch(Level level, std::string_view target, std::string_view message);

// Flushes the installed logger.
void flush();

// The installed logger's `write_held_back`: what it held back is written before the next line.
void write_held_back();

// `dispatch` and `flush` through the logger's non-waiting forms; false when something was skipped.
bool try_dispatch(Level level, std::string_view target, std::string_view message);
bool try_flush();

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!level_enabled(level)) return;
    fmt::memory_buffer buf;
    fmt::vformat_to(std::back_inserter(buf), f, fmt::make_format_args(args...));
    dispatch(level, target, std::string_view(buf.data(), buf.size()));
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    log(Level::Trace, target, f, std::forward<A>(args)...);
}

// Test support: while a capture lives, every record of every level is also kept here (the maximum
// level is raised to Trace and restored afterwards). One capture at a time.
class Capture {
public:
    struct Line {
        Level level;
        std::string target;
        std::string message;
        std::thread::id thread;  // the thread that logged it
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Messages only, in order, optionally of one level.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(Level level) const;
    bool contains(std::string_view needle) const;
    std::size_t count(std::string_view needle) const;
    void clear();

private:
    LevelFilter saved_;
};

}  // namespace ks_base::log
