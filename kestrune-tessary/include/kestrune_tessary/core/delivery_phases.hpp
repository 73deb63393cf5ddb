#pragma once
// The core tick's item-delivery phases outside the grant loop: the start grants (with the
// world-stable timer the start-item backfill also reads) and the per-tick flask step.
//
// Log target: "kestrune_tessary::core".

#include <chrono>
#include <functional>

#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"

namespace kestrune_tessary::core {

// How long the player must have stood in one play region before the start grants write.
inline constexpr std::chrono::seconds kStartGrantsStableFor{8};

// Follows the main player's play region: a new region or no player restarts the timer. Keeps
// the player's folded region for the tracker window.
void update_world_stable_timer(const TickContext& ctx, SessionStartState& session_start, WorldEdgeState& world);

// Phase 16: starting loadout, start graces and map reveal with the sentinel check, unique grants.
// `write_save` writes the session's save state (the starting loadout's marks go to the disk with it).
PhaseResult start_grants_phase(const TickContext& ctx, SessionStartState& session_start, WorldEdgeState& world,
                               const SeedTables& seed, const std::function<void()>& write_save);

// Phase 39's delivery steps: the flask step and its toast; later in the phase, auto-equip's
// item drain, spell placement and spell backfill.
void flask_step(const TickContext& ctx, const ReceiveState& receive, SessionStartState& session_start);
void auto_equip_step();

}  // namespace kestrune_tessary::core
