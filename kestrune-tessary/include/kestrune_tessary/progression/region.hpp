#pragma once
// Region locks and the capital reconciler. Only the warp hook's entry is here until they land.

#include <cstdint>
#include <functional>

namespace kestrune_tessary::region {

// Called by the warp hook after each warp request: writes the capital flags the destination needs.
void capital_warp_intercept(std::uint32_t warp_argument);

namespace test_support {
// Runs `observer` inside every capital_warp_intercept call (empty: none).
void observe_capital_warp_intercept(std::function<void(std::uint32_t)> observer);
}  // namespace test_support

}  // namespace kestrune_tessary::region
