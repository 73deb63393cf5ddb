#pragma once
// The item reconciler in the core tick: the configuration it is handed (what every received item
// means for delivery), its session start once a character stands in the world, its per-frame
// step, and the notices it leaves for the toast queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"
#include "ks_logic/delivery/reconcile_config.hpp"

namespace kestrune_tessary::core {

// What one received item means for delivery; first match wins: progressive, region flag, armour
// bundle, honeblade, mapped goods (unique with key-item flags, else ledgered), nothing.
ks_logic::reconcile::ReceivedKind classify_received_item(const SeedTables& seed, std::string_view name,
                                                         std::int64_t item_id);

// At most this many received entries are classified on one frame; a longer stream (a new
// connection's catch-up) goes on from there on the next frame.
inline constexpr std::size_t kClassifySlice = 2048;

// From this many received entries on, every configuration the armed planner is handed (its copy,
// the comparison and its tables) is made off the frame: each item that arrives hands the whole
// stream over again, which costs the frame about a tenth of a microsecond an entry.
inline constexpr std::size_t kOffFrameHandover = 128;

// The configuration, brought up to date for this tick; true when it changed since the last call.
// A long stream is classified a bounded slice per call (at most `slice` entries, and a very long
// one also against the clock): the feed is catching up until it is through.
bool update_reconcile_config(const TickContext& ctx, SessionStartState& session_start, ReceiveState& receive,
                             const SeedTables& seed, TickFrame& frame, std::size_t slice = kClassifySlice);

// The feed's configuration, also while it is with a hand-over to the armed planner.
const ks_logic::reconcile::ReconcileConfig& fed_config(const ReconcileFeed& feed);

// Whether the older grant loop leaves an item of this kind to the reconciler: only when the
// reconciler owns its class (a honeblade stays with the loop: nothing else grants its goods).
bool reconciler_takes(const ks_logic::reconcile::ReceivedKind& kind);

// The loaded character's stored cursor of the older grant path (its record when the play-time
// test passes, else the legacy index when the slot has none, else 0).
std::uint64_t stored_receive_cursor(const ReceiveState& receive, std::int32_t save_slot, std::uint32_t play_time_ms);
// Whether the older grant path's file, as read, kept a cursor of its own for the loaded character
// (the play-time test passed), whatever its position.
bool receive_cursor_kept(const ReceiveState& receive, std::int32_t save_slot, std::uint32_t play_time_ms);

// Phase 18. `bind_character` binds the receive cursor and the bingo state to the loaded character
// (the save file's binding, then the bingo lookup); the pass may grant, so it runs ahead of it.
PhaseResult reconciler_phase(const TickContext& ctx, const SeedTables& seed, const WorldEdgeState& world,
                             SessionStartState& session_start, ReceiveState& receive, const SaveFileState& save,
                             TickFrame& frame, const std::function<void()>& bind_character);

}  // namespace kestrune_tessary::core
