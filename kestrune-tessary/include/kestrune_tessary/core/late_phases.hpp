#pragma once
// The late phases of the core tick that belong to the goal and the region progression: region
// unlock notices, the goal status, the goal gate with the goal approach, the region lines, the
// kept refusal among the notices and the start-item backfill's go-ahead.
//
// Log target: "kestrune_tessary::core".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "shared/clock.hpp"

namespace kestrune_tessary::core {

// Received names gathered per frame, at most this many.
inline constexpr std::size_t kReceivedNamesPerFrame = 4096;

// Brings the received-name set up to the client's stream by one slice; true once it holds every
// received item (false while not connected).
bool update_received_names(CoreState& state);

// The regions of this slot's locations not yet completed, for the goal gate under
// regions_completed; nothing while the viewed-shop ledger has no data.
std::optional<std::vector<std::string>> regions_not_completed(CoreState& state);

// The start-item backfill may run once the add-item hook has run, or the character has been
// stable in the world for 10 seconds; never while the reconciler holds it back.
inline constexpr std::chrono::seconds kBackfillStableFor{10};
bool start_item_backfill_allowed(bool hook_ran, std::optional<shared::Clock::Monotonic> stable_since,
                                 shared::Clock::Monotonic now, bool reconciler_log_mode, bool delivery_refused);

// The kept refusal is toasted every tick until the player acknowledges it.
void show_kept_refusal(CoreState& state);

// Phase 35: Dovrek's fight puts the Serpent-Hunter in the player's hand once per fight and the
// player's own weapon back when it ends, and holds the auto-equip queue's weapons meanwhile.
inline constexpr std::uint32_t kSerpentHunterSpear = 17030000;
PhaseResult boss_grant_phase(CoreState& state, TickFrame& frame);
// The fight latch and the swap record back to their first state (they live as long as the process).
void reset_boss_fight_state();

// Phase 25, 32, 34, 36 and 45.
PhaseResult region_unlock_notices_phase(CoreState& state, TickFrame& frame);
PhaseResult goal_status_phase(CoreState& state, TickFrame& frame);
PhaseResult region_progression_phase(CoreState& state, TickFrame& frame);
PhaseResult region_lines_phase(CoreState& state, TickFrame& frame);
PhaseResult start_item_backfill_phase(CoreState& state, TickFrame& frame);

}  // namespace kestrune_tessary::core
