#pragma once
// Small operations of the core session that the command handler, the configuration watch, the
// tick's bingo phase and the slot-data application call for one list or one text each. Each is a
// pure function of its inputs and the state it is handed, on the caller's thread and lock.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "tessary_rs/data/game.hpp"

namespace kestrune_tessary::core {

// The ids the connected client does not mark as checked, in input order (an id the client does
// not know counts as unchecked); every id while the client is not connected.
std::vector<std::int64_t> unchecked_locations(const std::vector<std::int64_t>& ids, const TickContext& ctx);

// A row that names a location.
struct LocationRow {
    std::int64_t location = 0;
};

// False when the row's mark is clear; otherwise true while the client is not connected, else
// true exactly when the client lists the location as not checked (an unknown one is not kept).
bool keep_row_filter(std::size_t index, const LocationRow& row, const std::vector<bool>& marks,
                     const TickContext& ctx);

// The locations of the rows that `keep_row_filter` keeps, in row order.
std::vector<std::int64_t> unchecked_marked_locations(const std::vector<LocationRow>& rows,
                                                     const std::vector<bool>& marks, const TickContext& ctx);

// Copies of the string elements of a JSON array, in order; other elements are skipped (nothing
// when the value is no array). The slot data's readers of text lists share it.
using ks_logic::slot_data::collect_json_strings;

// The "!markerprobe" pattern: flags base + i for i in [first, end).
inline constexpr std::uint32_t kMarkerProbeBase = 75000;
inline constexpr std::uint32_t kMarkerProbeEnd = 120;
// The flags that are set, in order.
std::vector<std::uint32_t> markerprobe_set_flags(std::uint32_t first, std::uint32_t end, std::uint32_t base);
// The flags that break "set exactly when i is a multiple of 3", in order.
std::vector<std::uint32_t> markerprobe_mismatches(std::uint32_t first, std::uint32_t end, std::uint32_t base);

// The flag-poll table's (location, flag) pairs, in the table's order.
std::vector<std::pair<std::int64_t, std::uint32_t>> flag_poll_entries(
    const std::unordered_map<std::int64_t, std::uint32_t>& table);

// Unicode lower case, code point by code point (the C.UTF-8 locale's mapping); bytes that are no
// valid UTF-8 stay as they are. The console's searches lower-case queries and names with it.
std::string lower_case(std::string_view text);
// Location-state queries of the tick against the connected client's location table. An id the
// table lacks (a seed naming another slot's location) counts as not checked; without a connected
// client nothing is checked.
std::unordered_set<std::int64_t> checked_among(std::vector<std::int64_t> ids, const TickContext& ctx);
// `start` plus the ids in both `a` and `b` that are checked.
std::uint64_t count_checked_among(const std::unordered_set<std::int64_t>& a, const std::unordered_set<std::int64_t>& b,
                                  std::uint64_t start, const TickContext& ctx);
// Adds the guarding flag of every entry of `table` (a flag-poll table's entries as its list holds
// them, or a share of that list) whose location is in `among` and checked, in the entries' order:
// the pickup sync tells the flags one poll adds from the order two polls read them in. A flag two
// checked locations share is added for each.
void flags_of_checked(std::span<const std::pair<std::int64_t, std::uint32_t>> table,
                      const std::unordered_set<std::int64_t>& among, std::vector<std::uint32_t>& out,
                      const TickContext& ctx);

// The checked (missing) locations of a client's location table (id -> checked), added to `out`
// under their id with their name in the slot's own game (a placeholder while its package is not
// known). An id a known package does not name is left out: nothing could show it. The tracker
// names its locations with both.
using LocationEntries = std::unordered_map<std::int64_t, std::string>;
void collect_checked_ids(const std::unordered_map<std::int64_t, bool>& table,
                         const tessary_rs::data::game::GameIndex& game, LocationEntries& out);
void collect_missing_ids(const std::unordered_map<std::int64_t, bool>& table,
                         const tessary_rs::data::game::GameIndex& game, LocationEntries& out);

// "; warp unavailable (BonfireWarpParam not ready/no row)".
std::string_view warp_unavailable_text();

// How many of the flags read set (the host's `event_flags::count_set_flags`).
inline std::size_t count_set_event_flags(const std::unordered_set<std::uint32_t>& flags) {
    return event_flags::count_set_flags(flags);
}

// Whether the set holds exactly `name` (bytes compared): the received-names predicate the tick
// hands the region and goal steps.
bool name_set_contains(const keyitems::ReceivedNameSet& names, std::string_view name);

// How the slot data's named entry is granted or checked.
struct KeyItemPlan {
    enum Kind : std::uint8_t { kFlags = 0, kUniqueGoods = 2, kHoneblade = 3, kGoods = 5, kIdList = 6, kRecords = 7, kNone = 9 };
    std::uint8_t kind = kNone;
    std::vector<std::uint32_t> flags;  // kinds 0, 2 and 3
    std::uint32_t host_item = 0;       // kinds 2, 5 and 7
    std::uint32_t count = 0;           // kind 5
    std::uint8_t byte = 0;             // kind 5
    std::vector<std::uint32_t> ids;    // kind 6 (the ids) and 7 (the records)
    friend bool operator==(const KeyItemPlan&, const KeyItemPlan&) = default;
};

// The full goods id that kind 7 grants (goods row 2919).
inline constexpr std::uint32_t kRecordsGoods = 0x40000B67;

// What the split reads from modules that are not part of the core: the key-item table's flags of
// a name and the honeblade names. Until those modules are built, no name has flags and none is
// a honeblade.
struct KeyItemLookups {
    std::function<std::vector<std::uint32_t>(std::string_view name)> key_item_flag_ids;
    std::function<bool(std::string_view name)> is_honeblade;
};
KeyItemLookups& key_item_lookups();

// First match wins: records (7), name flag (0), key list (6), honeblade (3), item map (2 with
// key-item flags, else 5), none (9).
KeyItemPlan split_honeblade_checks(const SeedTables& seed, std::string_view name, std::int64_t key,
                                   std::uint8_t byte);

}  // namespace kestrune_tessary::core
