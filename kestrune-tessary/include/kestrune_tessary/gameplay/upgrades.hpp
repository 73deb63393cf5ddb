#pragma once
// The automatic weapon upgrade: a weapon that enters the inventory is raised to the level the
// player's progress already affords, never lowered.

#include <cstdint>

#include <vector>

#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/core/slot_data.hpp"

namespace kestrune_tessary::upgrades {

// The upgrade step's switch: on with either the "/options/auto_upgrade" held-level option or the
// stone switch.
void set_auto_upgrade(bool on);
bool auto_upgrade_enabled();

// The upgrade step for one weapon id, with a line when it changed the id.
std::uint32_t auto_upgrade(std::uint32_t full_item_id);

// The "/options/global_lothewood_blessing" level, 0..3 (0: off).
void set_global_blessing_level(std::uint32_t level);
std::uint32_t global_blessing_level();

// The seed's region floors of the expansion blessing ("dlcLothewoodFloorRanges": lo, hi, level),
// stored for the blessing's tick, with their line.
void configure_global_blessing(const std::vector<ks_logic::slot_data::U32Triple>& rows);

// Whether either upgrade switch (the one above, or the stone switch) is on.
bool automatic_upgrades_on();

// The upgrade rule: the weapon id raised to its target level when `enabled`, the player is
// present and the weapon's track is known; otherwise `id` unchanged.
std::uint32_t clamp_reinforce_level(const game::GameAccess& game, bool enabled, std::uint32_t id);

}  // namespace kestrune_tessary::upgrades
