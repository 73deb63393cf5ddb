#pragma once
// The core tick's region steps: region progression (phase 34) keeps received locks applied, the
// player out of sealed areas, and runs the goal approach and the goal gate; region lines (phase
// 36) show what those steps said on the console.

#include "kestrune_tessary/core/core_tick.hpp"

namespace kestrune_tessary::core {

PhaseResult region_progression_phase(CoreState& state, TickFrame& frame);
PhaseResult region_lines_phase(CoreState& state, TickFrame& frame);

// The per-seed resets of region sync and the lock-hint ledger.
void register_world_progression_slots();

}  // namespace kestrune_tessary::core
