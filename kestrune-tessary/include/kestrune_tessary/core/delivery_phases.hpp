#pragma once
// The core tick's item-delivery phases outside the grant loop: the start grants (with the
// world-stable timer the start-item backfill also reads) and the per-tick flask step.
//
// Log target: "kestrune_tessary::core".

#include <chrono>

#include "kestrune_tessary/core/core_tick.hpp"

namespace kestrune_tessary::core {

// How long the player must have stood in one play region before the start grants write.
inline constexpr std::chrono::seconds kStartGrantsStableFor{8};

// Follows the main player's play region: a new region or no player restarts the timer. Keeps
// the player's folded region for the tracker window.
void update_world_stable_timer(CoreState& state);

// Phase 16: starting loadout, start graces and map reveal with the sentinel check, unique grants.
PhaseResult start_grants_phase(CoreState& state, TickFrame& frame);

// Phase 39's delivery steps: the flask step and its toast; later in the phase, auto-equip's
// item drain, spell placement and spell backfill.
void flask_step(CoreState& state);
void auto_equip_step();

}  // namespace kestrune_tessary::core
