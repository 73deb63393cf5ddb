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

#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "ks_logic/integrations/tobbin.hpp"

namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::core {

// A stream shorter than the cursor for this long is believed, and the cursor follows it down.
inline constexpr std::uint64_t kCursorRepairSettleMs = 5000;

// How the grant loop puts an item into the game; the host's item grant in production.
using GrantItem = std::function<detour::GrantOutcome(std::uint32_t full_item_id, std::int32_t quantity)>;

// Writes the session's save-state file at once (`write_save_state` in production): the receive
// road moves the cursors the file keeps, and the file holds more than the road's own parts.
using WriteSave = std::function<void()>;

// Lowers the grant cursor to the stream length once a shorter stream has held still for
// kCursorRepairSettleMs (while connected and bound), and writes the file when it does.
void repair_receive_cursor(const TickContext& ctx, ReceiveState& receive, SaveFileState& save, std::uint64_t now_ms,
                           const WriteSave& write_save);

// Whether items may be granted now: the inventory pointer is primed in this world epoch, no
// respec runs, the main player is present, the cursor is bound and the reconciler has not
// refused the save.
bool grant_gate(const ReceiveState& receive, const WorldEdgeState& world);

// How far into the received stream the reconciler armed for the bound character hands out unique
// goods: every position of the configuration it holds. Nothing when it is not armed for that
// character (another save slot's, or none) or does not own the goods.
std::int64_t reconciler_goods_reach(const ReceiveState& receive);

// Where the reconciler owns unique goods and is armed for the bound character, the positions of
// the received stream it holds are its to hand out, however far behind the older path's cursor
// stands (a full bag holds it): the bound character's `goods_left` is raised to them (by the
// file's write) and the file written when that moved it. A later run whose older path grants
// unique goods looks at them by what the bag holds instead of handing them out again.
void keep_reconciler_goods_reach(const ReceiveState& receive, const WriteSave& write_save);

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
// most kGrantSlice entries per call, appending the regions whose lock the walk's riders opened.
void grant_received_items(const TickContext& ctx, ReceiveState& receive, SessionStartState& session_start,
                          SeedTables& seed, const ks_logic::tobbin::TobbinSyncState& tobbin, bool gate,
                          std::uint64_t now_ms, const GrantItem& grant, std::vector<std::string>& opened_regions,
                          const WriteSave& write_save);

// The history pass's feeds: the smithing stones (while the stone switch is on) and the Lothewood
// fragments received over the whole stream, handed to the stone upgrade and the blessing. At most
// kTallySlice stream items are counted per call; the steps are handed the last complete count.
inline constexpr std::size_t kTallySlice = 4096;
void feed_received_tallies(const TickContext& ctx, ReceiveState& receive, const SeedTables& seed,
                           const tessary_rs::client::Client& client);

// The history pass's auto-equip feed: each talisman's and spell's place in the received stream
// (each walk at most kEquipStreamSlice items per call; the spell walk only in the world) and the
// backfill list of the spells below the receive cursor, handed over when it changed. While
// auto-equip is on, the grant loop stops at the talisman walk's frontier.
inline constexpr std::size_t kEquipStreamSlice = 2048;
void feed_equip_stream(const TickContext& ctx, ReceiveState& receive, const SeedTables& seed,
                       const tessary_rs::client::Client& client);

// Both cursors, at least 0.
void store_receive_cursors(ReceiveState& receive);

// Writes the save-state file when the grant cursor differs from the last one written or the
// trap cursor moved during this tick.
void save_when_moved(ReceiveState& receive, SaveFileState& save, const WriteSave& write_save);

// The receive status lines and the player's notice, on ticks in which the history pass ran.
void report_receive_status(const TickContext& ctx, ReceiveState& receive, std::uint64_t now_ms);

// The tick's phases of this road.
// Repair, then the gate.
PhaseResult receive_gate_phase(const TickContext& ctx, ReceiveState& receive, SaveFileState& save,
                               const WorldEdgeState& world, TickFrame& frame, const WriteSave& write_save);
// The history pass and the grants.
PhaseResult received_items_phase(const TickContext& ctx, ReceiveState& receive, SessionStartState& session_start,
                                 SeedTables& seed, const ks_logic::tobbin::TobbinSyncState& tobbin,
                                 TickFrame& frame, const WriteSave& write_save);
// Store the cursors.
PhaseResult receive_cursors_phase(ReceiveState& receive, TickFrame& frame);
// Save when moved.
PhaseResult save_write_phase(ReceiveState& receive, SaveFileState& save, const WriteSave& write_save);
// The status lines.
PhaseResult receive_status_phase(const TickContext& ctx, ReceiveState& receive);

// The trap item grammar: a display name that begins with this is a trap.
inline constexpr std::string_view kTrapPrefix = "Trap: ";

}  // namespace kestrune_tessary::core
