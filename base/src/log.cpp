/*
 * Passes log records to one process-wide logger and, while a Capture is active, also copies them
 * into a shared in-memory list that the Capture reads back. The level threshold sits in its own
 * atomic, and neither dispatch nor try_dispatch compares a record with it. Both look at the
 * capture first and the logger second, so a record is captured even if no logger is installed or
 * the logger declines it.
 */
#include "ks_base/log.hpp"

#include <mutex>

namespace ks_base::log {

// Installing a logger does not change this; set_max_level has to be called as well.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};

namespace {

// Once non-null it is never replaced or deleted, so readers use the raw pointer without a lock.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

struct CaptureState {
    std::mutex mutex;
    std::vector<Capture::Line> lines;
    std::atomic<bool> active{false};
};

CaptureState& capture_state() {
    static auto* state = new CaptureState;  // never freed: records may arrive during exit
    return *state;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

// The first logger stays: a later call gets an error and its logger is destroyed with the
// parameter. A null logger succeeds but leaves the slot open.
std::expected<void, std::string> set_logger(std::unique_ptr<Logger> logger) {
    std::lock_guard l(g_install_mutex);
    if (g_logger.load() != nullptr) {
        return std::unexpected(
            std::string("attempted to set a logger after the logging system was already initialized"));
    }
    g_logger.store(logger.release());  // lives as long as the process
    return {};
}

bool logger_installed() { return g_logger.load() != nullptr; }

void set_max_level(LevelFilter filter) {
    // The request is dropped, not postponed: if a capture began at Info, asking for Debug during
    // it still leaves Info afterwards.
    if (capture_state().active.load()) return;  // a capture keeps everything until it ends
    g_max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() { return static_cast<LevelFilter>(g_max_level.load(std::memory_order_relaxed)); }

void dispatch(Level level, std::string_view target, std::string_view message) {
    auto& cap = capture_state();
    if (cap.active.load(std::memory_order_acquire)) {
        // Released before the logger runs, so a logger that itself logs cannot deadlock on this
        // mutex.
        std::lock_guard l(cap.mutex);
        cap.lines.push_back({level, std::string(target), std::string(message), std::this_thread::get_id()});
    }
    Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger && logger->enabled(level, target)) logger->log(Record{level, target, message});
}

void flush() {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

// Skips the captured line instead of waiting when the capture mutex is held. False means the
// capture or the logger missed the record; a record the logger has not enabled does not count as
// missed.
bool try_dispatch(Level level, std::string_view target, std::string_view message) {
    bool complete = true;
    auto& cap = capture_state();
    if (cap.active.load(std::memory_order_acquire)) {
        std::unique_lock l(cap.mutex, std::try_to_lock);
        if (l.owns_lock()) cap.lines.push_back({level, std::string(target), std::string(message), std::this_thread::get_id()});
        else complete = false;
    }
    Logger* logger = g_logger.load(std::memory_order_acquire);
    // try_log stands left of && so that it runs even when the capture was missed.
    if (logger && logger->enabled(level, target)) complete = logger->try_log(Record{level, target, message}) && complete;
    return complete;
}

void write_held_back() {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->write_held_back();
}

bool try_flush() {
    if (Logger* logger = g_logger.load(std::memory_order_acquire)) return logger->try_flush();
    return true;
}

// Captures share one state, so one must end before the next begins: a second would clear the
// first's lines.
Capture::Capture() : saved_(max_level()) {
    auto& cap = capture_state();
    {
        std::lock_guard l(cap.mutex);
        cap.lines.clear();
    }
    g_max_level.store(static_cast<std::uint8_t>(LevelFilter::Trace));
    cap.active.store(true, std::memory_order_release);
}

Capture::~Capture() {
    auto& cap = capture_state();
    cap.active.store(false, std::memory_order_release);
    g_max_level.store(static_cast<std::uint8_t>(saved_));
}

// Returns a copy, so callers can walk it while other threads append.
std::vector<Capture::Line> Capture::lines() const {
    auto& cap = capture_state();
    std::lock_guard l(cap.mutex);
    return cap.lines;
}

std::vector<std::string> Capture::messages() const {
    std::vector<std::string> out;
    for (auto& line : lines()) out.push_back(line.message);
    return out;
}

std::vector<std::string> Capture::messages(Level level) const {
    std::vector<std::string> out;
    for (auto& line : lines())
        if (line.level == level) out.push_back(line.message);
    return out;
}

bool Capture::contains(std::string_view needle) const { return count(needle) > 0; }

// Counts lines, not occurrences: "a" in "banana" adds one. An empty needle matches every line.
std::size_t Capture::count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& line : lines())
        if (line.message.find(needle) != std::string::npos) ++n;
    return n;
}

void Capture::clear() {
    auto& cap = capture_state();
    std::lock_guard l(cap.mutex);
    cap.lines.clear();
}

}  // namespace ks_base::log
