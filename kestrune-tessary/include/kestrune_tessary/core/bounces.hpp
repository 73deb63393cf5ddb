#pragma once
// The broadcasts shared between the worlds of one room: DeathLink, TrapLink and RegionSync, both
// ways, as steps of the core tick.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/core/core_tick.hpp"

namespace kestrune_tessary::core {

// A DeathLink kill waits while the save state that keeps the runes it withholds cannot be
// written: the player is told once per kill, and the write is tried again at this pace.
inline constexpr std::string_view kKillOnHoldToast =
    "DeathLink kill on hold: the save that keeps your runes could not be written";
inline constexpr std::chrono::seconds kWithheldRunesRetry{2};

// "A Drevish died in the Hallowreach.": the cause of an outbound death without a slot name.
std::string default_death_cause();
// The connection driver's override when set, else the seed's switch once slot data is applied.
bool death_link_in_effect(const CoreState& state);
// One RegionSync bounce per region of the batch, in order; the batch is consumed either way.
void broadcast_region_sync(const TickContext& ctx, const SeedTables& seed, std::vector<std::string>& batch);

PhaseResult trap_link_broadcast_phase(CoreState& state, TickFrame& frame);
PhaseResult inbound_events_phase(CoreState& state, TickFrame& frame);
PhaseResult death_link_phase(CoreState& state, TickFrame& frame);

}  // namespace kestrune_tessary::core
