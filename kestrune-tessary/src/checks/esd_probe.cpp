#include "kestrune_tessary/checks/esd_probe.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/host/host.hpp"

namespace kestrune_tessary::esd_probe {

namespace {

std::mutex g_base_mutex;
std::optional<shared::Clock::Monotonic> g_base;
std::atomic<std::uint64_t> g_stamp{0};
std::atomic<std::uint64_t> g_count{0};

}  // namespace

std::uint64_t millis_since_base() {
    const auto now = platform::host::current().clock().now();
    std::lock_guard lock(g_base_mutex);
    if (!g_base) g_base = now;
    if (now < *g_base) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *g_base).count());
}

std::uint64_t last_command_stamp() { return g_stamp.load(std::memory_order_acquire); }

void record_command_stamp() {
    const std::uint64_t ms = millis_since_base();
    // An overflowing count is no stamp at all.
    g_stamp.store(ms == UINT64_MAX ? 0 : ms + 1, std::memory_order_release);
    g_count.fetch_add(1, std::memory_order_relaxed);
}

namespace test_support {
void reset() {
    g_stamp.store(0);
    g_count.store(0);
    std::lock_guard lock(g_base_mutex);
    g_base.reset();
}
}  // namespace test_support

}  // namespace kestrune_tessary::esd_probe
