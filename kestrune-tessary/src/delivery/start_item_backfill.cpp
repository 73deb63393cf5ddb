#include "kestrune_tessary/delivery/start_item_backfill.hpp"

#include <atomic>
#include <cstdint>

namespace kestrune_tessary::start_item_backfill {

namespace {
// 0: no run yet, 1: held back, 2: allowed.
std::atomic<std::uint8_t> g_last{0};
}  // namespace

void run(bool allowed) { g_last.store(allowed ? 2 : 1, std::memory_order_relaxed); }

namespace test_support {
std::optional<bool> last_run() {
    const auto last = g_last.load(std::memory_order_relaxed);
    if (last == 0) return std::nullopt;
    return last == 2;
}
void reset() { g_last.store(0, std::memory_order_relaxed); }
}  // namespace test_support

}  // namespace kestrune_tessary::start_item_backfill
