#include "kestrune_tessary/progression/region.hpp"

#include <mutex>

namespace kestrune_tessary::region {

namespace {
std::mutex g_observer_mutex;
std::function<void(std::uint32_t)> g_observer;
}  // namespace

// No capital keys are configured yet: no destination needs a flag.
void capital_warp_intercept(std::uint32_t warp_argument) {
    std::function<void(std::uint32_t)> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) observer(warp_argument);
}

namespace test_support {
void observe_capital_warp_intercept(std::function<void(std::uint32_t)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}
}  // namespace test_support

}  // namespace kestrune_tessary::region
