#pragma once
// The road of a received item inside the core tick: the server's received-items stream (the
// connected client's list, position = stream index) becomes items in the host's inventory, once
// per character, in stream order.
//
// Per tick, in the tick's order: the cursor repair and the grant gate; the history pass and the
// grant loop; storing the cursors; writing the save-state file when a cursor moved; the receive
// status lines. The grant cursor is the bound character's received-through value (it is what the
// save-state file persists); a grant the game cannot take yet holds it at that item, so later
// items wait behind it and nothing is skipped.
//
// Log target: "kestrune_tessary::core".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/host/item_grant.hpp"

namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::core {

class CoreState;

// A stream shorter than the cursor for this long is believed, and the cursor follows it down.
inline constexpr std::uint64_t kCursorRepairSettleMs = 5000;

// How the grant loop puts an item into the game; the host's item grant in production.
using GrantItem = std::function<detour::GrantOutcome(std::uint32_t full_item_id, std::int32_t quantity)>;

// Lowers the grant cursor to the stream length once a shorter stream has held still for
// kCursorRepairSettleMs (while connected and bound), and writes the file when it does.
void repair_receive_cursor(CoreState& state, std::uint64_t now_ms);

// Whether items may be granted now: the inventory pointer is primed in this world epoch, no
// respec runs, the main player is present, the cursor is bound and the reconciler has not
// refused the save.
bool grant_gate(const CoreState& state);

// Stream entries the grant loop walks in one frame at most, and the time it may take (by the
// core's clock; checked every kGrantCheckEvery entries). A longer stream is walked over as many
// frames as it takes, each going on where the cursors stand; the cursors (and so the save file)
// only ever move past entries whose step is complete.
// A grant costs about a microsecond on a quick machine, and the rest of a frame that grants
// (the reconciler, the cursors, the save write) about a tenth of a millisecond: the slice and the
// budget keep such a frame under a quarter of a millisecond, also on a slow machine.
inline constexpr std::int64_t kGrantSlice = 32;
inline constexpr std::chrono::microseconds kGrantBudget{30};
inline constexpr std::int64_t kGrantCheckEvery = 16;
// Stream entries a call counts of a newly bound character's progressive copies.
inline constexpr std::int64_t kProgressiveRecountSlice = 1024;

// The history pass and the grant loop (while connected; candidates only with the gate open), at
// most kGrantSlice entries per call.
void grant_received_items(CoreState& state, bool gate, std::uint64_t now_ms, const GrantItem& grant);
void grant_received_items(CoreState& state, bool gate, std::uint64_t now_ms);
// The same, appending the regions whose lock the walk's riders opened.
void grant_received_items(CoreState& state, bool gate, std::uint64_t now_ms, const GrantItem& grant,
                          std::vector<std::string>& opened_regions);

// The history pass's feeds: the smithing stones (while the stone switch is on) and the Lothewood
// fragments received over the whole stream, handed to the stone upgrade and the blessing. At most
// kTallySlice stream items are counted per call; the steps are handed the last complete count.
inline constexpr std::size_t kTallySlice = 4096;
void feed_received_tallies(CoreState& state, const tessary_rs::client::Client& client);

// The history pass's auto-equip feed: each talisman's and spell's place in the received stream
// (each walk at most kEquipStreamSlice items per call; the spell walk only in the world) and the
// backfill list of the spells below the receive cursor, handed over when it changed. While
// auto-equip is on, the grant loop stops at the talisman walk's frontier.
inline constexpr std::size_t kEquipStreamSlice = 2048;
void feed_equip_stream(CoreState& state, const tessary_rs::client::Client& client);

// Both cursors, at least 0.
void store_receive_cursors(CoreState& state);

// Writes the save-state file when the grant cursor differs from the last one written or the
// trap cursor moved during this tick.
void save_when_moved(CoreState& state);

// The receive status lines and the player's notice, on ticks in which the history pass ran.
void report_receive_status(CoreState& state, std::uint64_t now_ms);

// The tick's phases of this road.
PhaseResult receive_gate_phase(CoreState& state, TickFrame& frame);      // repair, then the gate
PhaseResult received_items_phase(CoreState& state, TickFrame& frame);    // history pass and grants
PhaseResult receive_cursors_phase(CoreState& state, TickFrame& frame);   // store the cursors
PhaseResult save_write_phase(CoreState& state, TickFrame& frame);        // save when moved
PhaseResult receive_status_phase(CoreState& state, TickFrame& frame);    // status lines

// The trap item grammar: a display name that begins with this is a trap.
inline constexpr std::string_view kTrapPrefix = "Trap: ";

}  // namespace kestrune_tessary::core
