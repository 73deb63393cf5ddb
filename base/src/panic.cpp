/*
 * Reports panics through a replaceable process-wide hook and then throws Panic, so the hook sees
 * the message before any unwinding starts. Exceptions caught elsewhere can be reported through the
 * same hook without a throw. It also supplies the system clock and a work clock that can be
 * switched from real time to fixed steps.
 */
#include "ks_base/panic.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/os/fault.hpp"
#include "platform/os/thread.hpp"
#include "ks_base/clock.hpp"

namespace ks_base {

namespace {

void default_hook(const PanicInfo& info) {
    std::fprintf(stderr, "panic in thread '%s' at %s:%u: %s\n", info.thread_name.c_str(),
                 info.location.file_name(), static_cast<unsigned>(info.location.line()),
                 info.message.c_str());
}

std::mutex& hook_mutex() {
    // Never freed, like the hook below, so a panic during static destruction still finds both.
    static auto* m = new std::mutex;
    return *m;
}

PanicHook& hook_slot() {
    static auto* h = new PanicHook(default_hook);
    return *h;
}

thread_local std::string t_thread_name;

// The name set through set_thread_name wins, then the platform's, then "main".
std::string reported_thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    std::string name = platform::os::this_thread_name();
    return name.empty() ? std::string("main") : name;
}

}  // namespace

// Hands back the previous hook so the caller can restore it. An empty hook silences reports, but
// panic still throws.
PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard l(hook_mutex());
    return std::exchange(hook_slot(), std::move(hook));
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }
std::string thread_name() { return reported_thread_name(); }

void panic(std::string message, std::source_location where) {
    PanicHook hook;
    {
        std::lock_guard l(hook_mutex());
        // Copied so that it runs outside the lock: a hook may then call set_panic_hook without
        // deadlocking.
        hook = hook_slot();
    }
    // Takes a copy of the message, because the original is moved into the exception below.
    PanicInfo info{message, where, reported_thread_name()};
    try {
        if (hook) hook(info);
    } catch (...) {
        // A failing hook must not replace the panic being reported.
    }
    throw Panic(std::move(message));
}

namespace detail {
void prepare_entering_thread() noexcept { platform::os::ensure_alternate_signal_stack(); }

void report_foreign_exception(std::string_view entry, const char* what) noexcept {
    try {
        PanicHook hook;
        {
            std::lock_guard l(hook_mutex());
            hook = hook_slot();
        }
        // A thrown value that is not an exception carries no text we could show.
        std::string message = what ? fmt::format("{}: uncaught exception: {}", entry, what) : "Any { .. }";
        // The location is this line, not the place of the original throw.
        if (hook) hook(PanicInfo{std::move(message), std::source_location::current(), reported_thread_name()});
    } catch (...) {
    }
}
}  // namespace detail

namespace {
class SystemClock final : public Clock {
public:
    Monotonic now() const override { return std::chrono::steady_clock::now(); }
    Wall wall_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

namespace {
std::atomic<long long> g_work_step{0};
std::atomic<long long> g_work_read{0};
}  // namespace

// With a step set, time moves only when read: a step of 5 ns gives 5, 10, 15. fetch_add returns
// the old value, hence the added step.
Clock::Monotonic work_now() {
    const long long step = g_work_step.load(std::memory_order_relaxed);
    if (step == 0) return std::chrono::steady_clock::now();
    return Clock::Monotonic{std::chrono::nanoseconds{g_work_read.fetch_add(step, std::memory_order_relaxed) + step}};
}

// Restarts the count from zero; a step of zero returns work_now to the steady clock.
void count_work_time(std::chrono::nanoseconds step) {
    g_work_read.store(0, std::memory_order_relaxed);
    g_work_step.store(step.count(), std::memory_order_relaxed);
}

}  // namespace ks_base
