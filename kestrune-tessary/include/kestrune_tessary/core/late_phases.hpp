#pragma once
// The late phases of the core tick that belong to the goal: region unlock notices, the goal
// status, the regions the goal gate waits for, the kept refusal among the notices and the
// start-item backfill's go-ahead.
//
// Log target: "kestrune_tessary::core".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "ks_base/clock.hpp"

namespace kestrune_tessary::core {

// The regions of this slot's locations not yet completed, for the goal gate under
// regions_completed; nothing while the viewed-shop ledger has no data.
std::optional<std::vector<std::string>> regions_not_completed(const TickContext& ctx, const SeedTables& seed,
                                                              ProgressionState& progression);

// The start-item backfill may run once the add-item hook has run, or the character has been
// stable in the world for 10 seconds; never while the reconciler's ledger has not caught up or
// its delivery refusal is in force.
inline constexpr std::chrono::seconds kBackfillStableFor{10};
bool start_item_backfill_allowed(bool hook_ran, std::optional<ks_base::Clock::Monotonic> stable_since,
                                 ks_base::Clock::Monotonic now, bool ledger_caught_up, bool delivery_refused);

// The kept refusal is toasted every tick until the player acknowledges it.
void show_kept_refusal(const TickContext& ctx, const SeedTables& seed);

// Phase 25, 32 and 45. The goal gate and approach run in the region progression (phase 34,
// region_phases.hpp), the spear swap in the boss grant (phase 35, boss_grant.hpp).
PhaseResult region_unlock_notices_phase(const TickContext& ctx, const SeedTables& seed, ProgressionState& progression,
                                        const TickFrame& frame);
PhaseResult goal_status_phase(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                              ReceiveState& receive, const bingo_state::BingoCard& bingo,
                              ProgressionState& progression, const TickFrame& frame);
PhaseResult start_item_backfill_phase(const TickContext& ctx, const SessionStartState& session_start,
                                      const ReceiveState& receive);

}  // namespace kestrune_tessary::core
