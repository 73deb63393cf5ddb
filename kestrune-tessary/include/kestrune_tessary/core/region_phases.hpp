#pragma once
// The core tick's region steps: region progression (phase 34) keeps received locks applied, the
// player out of sealed areas, and runs the goal approach and the goal gate; region lines (phase
// 36) show what those steps said on the console.

#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"

namespace kestrune_tessary::core {

PhaseResult region_progression_phase(const TickContext& ctx, const SeedTables& seed, ReceiveState& receive,
                                     ProgressionState& progression, const WorldEdgeState& world, TickFrame& frame);
PhaseResult region_lines_phase(const TickContext& ctx, const SeedTables& seed, TickFrame& frame);

// The per-seed resets of region sync and the lock-hint ledger.
void register_world_progression_slots();

}  // namespace kestrune_tessary::core
