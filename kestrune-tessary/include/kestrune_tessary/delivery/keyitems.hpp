#pragma once
// Key items and great runes: host items that come with event flags the host sets when the item is
// obtained its own way (an obtained flag, a honeblade's affinity flags, a great rune's possession,
// altar and capital flags). When such an item arrives from the server instead, this module sets
// those flags, and remembers the ones it set itself so that the flag poll does not take them for
// location checks.
//
// Everything runs on the host's task thread. The altar list, the possession map and the set of
// flags set here each have their own mutex; no two are held at once.
//
// Log target: "kestrune_tessary::keyitems".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks_logic/delivery/great_runes.hpp"

namespace kestrune_tessary::keyitems {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::keyitems";

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// The names of every item received from the server so far.
using ReceivedNameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

struct KeyItemRow {
    std::string_view name;  // the seed's item name, compared byte for byte
    std::vector<std::uint32_t> flags;
};

// The three key-item tables in search order (three rows, eight rows, the five honeblades).
std::span<const KeyItemRow> key_item_rows();
// The rows of the second table (its last six are the great runes with their altar flags).
std::span<const KeyItemRow> second_table();

// The flags of every row of this name, in table order; empty for any other name.
std::vector<std::uint32_t> key_item_flag_ids(std::string_view name);
// Whether the name is one of the honeblades.
bool is_honeblade(std::string_view name);

// The mirror pass: every unset flag of every received key item is set (bingo's guarded flags are
// left alone). Repeats harmlessly every stable tick.
void apply_key_items(const ReceivedNameSet& names);
// A received item's flags, written whatever they read; those that read unset before are noted.
void apply_rider_key_item(std::string_view name);
// A flag the item reconciler wrote for a grant of its own: a key item's flag (a row's flag or a
// great rune's possession flag) that read unset before the write is noted as the rider notes it,
// so that the flag poll does not take it for the player's find. Other flags are not noted.
void note_reconciler_write(std::uint32_t flag, bool was_set);
// The flags set by this module this seed.
std::set<std::uint32_t> newly_set_snapshot();
// The per-seed reset: altar list, log-once word, set flags, possession map.
void reset_state();

// --- great runes ------------------------------------------------------------------------------
// How many great-rune names the set holds (0 to 7).
std::uint64_t great_rune_mask(const ReceivedNameSet& names);
// [105, 182] when the received runes earn the capital gate (`required` at least 1), else empty.
std::vector<std::uint32_t> great_runes_in_name_set(const ReceivedNameSet& names, std::uint64_t required);
// Writes or clears the capital prerequisite flags.
void apply_great_runes(const ReceivedNameSet& names, std::uint64_t required);
// At connect: the altar flags of the great runes among the seed's items.
void arm_altar_restores(std::span<const std::string> item_names);
// Each stable tick: sets the armed altar flags that are not set.
void apply_altar_restores();
// Which possession flags also detect a location of this seed: the map read from the flag-poll
// table, apart from the session (a large seed's table is walked on a tick of its own).
ks_logic::great_runes::PossessionMap possession_map_of(const std::unordered_map<std::int64_t, std::uint32_t>& flag_poll_table);
// At connect, once the flag-poll table is complete: the map `possession_map_of` read from it is
// logged and put in place, with the session's other tables.
void init_tables(ks_logic::great_runes::PossessionMap map);
// Every location the possession map holds, ascending, once each.
std::vector<std::int64_t> collect_flags_to_apply();
// Whether a possession flag may be set now: its locations (if any) are all checked.
bool possession_flag_due(std::uint32_t flag, const ks_logic::great_runes::PossessionMap& map, bool force,
                         const std::unordered_set<std::int64_t>& checked);
// Each stable tick: sets the due possession flags of the received runes.
void great_rune_possession(const ReceivedNameSet& names, const std::unordered_set<std::int64_t>& checked);
// The possession flags of the great runes among `names`, in table order: a caller that keeps the
// list while the names stay as they are spares the name lookups on every tick.
std::vector<std::uint32_t> received_possession_flags(const ReceivedNameSet& names);
// Whether `great_rune_possession` could set a flag now: a received great rune (its possession flag
// among `received_flags`) whose flag is clear while the possession map is loaded. Cheap; lets the
// tick skip gathering the checked locations when nothing is due.
bool possession_pending_among(std::span<const std::uint32_t> received_flags);
// The great-rune rider of a granted item: its possession flag when no location is tied to it.
void apply_key_item_by_name(std::string_view name);

namespace test_support {
// The altar list and the possession map as held now.
std::vector<std::uint32_t> armed_altar_flags();
std::optional<ks_logic::great_runes::PossessionMap> possession_map();
}  // namespace test_support

}  // namespace kestrune_tessary::keyitems
