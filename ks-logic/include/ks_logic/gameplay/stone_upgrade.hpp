#pragma once
// The upgrade levels that the smithing stones received so far could pay for.

#include <cstdint>

#include "ks_logic/core/items.hpp"

namespace ks_logic::stone_upgrade {

// 0..25: tier by tier, three levels each, at the host's stone costs (2, 4, 6 per level, each at
// most `cost_cap` when it is 1 or more); past tier 8 an ancient-dragon stone gives 25.
std::uint32_t affordable_regular_level(const items::StoneTally& tally, std::uint32_t cost_cap);
// 0..10: the somber tiers 1..9 then the ancient-dragon stone, as far as each is held.
std::uint32_t affordable_somber_level(const items::StoneTally& tally);

}  // namespace ks_logic::stone_upgrade
