#pragma once
// The "auto_upgrade_from_stones" switch and the upgrade levels that the smithing stones received
// so far afford, read by the automatic weapon upgrade.

#include <cstdint>

#include "ks_logic/core/items.hpp"

namespace kestrune_tessary::stone_upgrade {

void set_armed(bool on);
bool armed();

// The "/options/auto_upgrade" held-level option and the regular stone cost cap (0..4).
void set_held_level_option(bool on);
bool held_level_option();
void set_regular_cost_cap(std::uint32_t cap);
std::uint32_t regular_cost_cap();

// Regular levels are clamped to 0..25, somber ones to 0..10.
void set_affordable_levels(std::uint32_t regular, std::uint32_t somber);
std::uint32_t affordable_regular();
std::uint32_t affordable_somber();

// The smithing stones received over the whole stream, once per history pass while the switch is
// on: the levels they afford, with a line when either changes.
void tick(const ks_logic::items::StoneTally& tally);

namespace test_support {
// The tally the last pass handed over.
ks_logic::items::StoneTally last_tally();
}  // namespace test_support

}  // namespace kestrune_tessary::stone_upgrade
