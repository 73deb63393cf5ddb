/*
 * Turns received item names into game event flags, and holds back or clears some flags until the
 * seed's conditions are met. A fixed table maps names to flags; great runes also have possession
 * flags, which wait for the locations tied to them, and a count that opens or closes the Ostmere
 * gate. The apply functions compare against live flags, so they can run repeatedly and pick up
 * whatever is still clear. The possession functions do nothing until init_tables has run, and
 * altar restores need arm_altar_restores first. The lists, the possession map and the set of newly
 * set flags each have their own lock.
 */
#include "kestrune_tessary/delivery/keyitems.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "ks_logic/core/items.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::keyitems {

namespace gr = ks_logic::great_runes;

namespace {

// Row order matters, because second_table cuts its slice by position. Rune names and flags come
// from two parallel tables joined by index, so those must keep the same order.
std::vector<KeyItemRow> build_rows() {
    std::vector<KeyItemRow> rows{
        {"Wraithcall Bell", {60110}},
        {"Honing Shiv", {60130}},
        {"Tinker's Crafting Kit", {60120}},
        {"Spire Lift Medallion", {400001}},
        {"Rookery Room Key", {400072}},
    };
    for (std::size_t i = 0; i < gr::kGreatRuneTable.size(); ++i) {
        rows.push_back({gr::kGreatRuneNames[i].name, {gr::kGreatRuneTable[i].canonical}});
    }
    for (const auto& blade : ks_logic::items::kHoneblades) {
        rows.push_back({blade.display_name, {blade.affinity_flags.begin(),
                                             blade.affinity_flags.begin() + blade.affinity_count}});
    }
    return rows;
}

constexpr std::size_t kFirstTableRows = 3;
constexpr std::size_t kSecondTableRows = 8;

// Panics on a poisoned cell, otherwise hands the held lock to the caller. Used as a temporary, the
// guard lasts to the end of the full statement, so returning *locked(...) by value copies while
// the lock is still held.
template <class T>
typename ks_base::Poisonable<T>::Guard locked(ks_base::Poisonable<T>& cell, std::string_view what) {
    auto guard = cell.lock();
    if (!guard) ks_base::panic(fmt::format("keyitems: the {} is poisoned", what));
    return std::move(*guard);
}

// Flags that were clear before a key item or possession write here or in the reconciler. Gate
// prerequisites and altar restores are not recorded.
ks_base::Poisonable<std::set<std::uint32_t>>& newly_set() {
    static ks_base::Poisonable<std::set<std::uint32_t>> cell;
    return cell;
}

ks_base::Poisonable<std::vector<std::uint32_t>>& altar_flags() {
    static ks_base::Poisonable<std::vector<std::uint32_t>> cell;
    return cell;
}

// No value means init_tables has not run and possession handling stays idle. An empty map is
// different: it means no location holds a flag back.
ks_base::Poisonable<std::optional<gr::PossessionMap>>& possession() {
    static ks_base::Poisonable<std::optional<gr::PossessionMap>> cell;
    return cell;
}

// Bits 0 and 1: a prerequisite flag (105, 182) did not stick; bit 2: 182 did not clear; bit 3: the
// held 182 was closed.
std::atomic<std::uint8_t> log_once{0};

constexpr std::uint8_t kBit182NotCleared = 1u << 2;
constexpr std::uint8_t kBit182Closed = 1u << 3;

// Sets `bit`; true when it was clear.
bool raise(std::uint8_t bit) { return (log_once.fetch_or(bit) & bit) == 0; }
// Re-arms the message behind each given bit, so the next failure or closing is logged again.
void lower(std::uint8_t bits) { log_once.fetch_and(static_cast<std::uint8_t>(~bits)); }

void note_set(std::uint32_t flag) { locked(newly_set(), "newly-set flag set")->insert(flag); }

bool name_in(const ReceivedNameSet& names, std::string_view name) { return names.find(name) != names.end(); }

}  // namespace

std::span<const KeyItemRow> key_item_rows() {
    static const std::vector<KeyItemRow> rows = build_rows();
    return rows;
}

// Rows 3 to 10: the last two fixed entries and the six that follow them. The table must have at
// least 11 rows for this slice, and a row inserted earlier shifts it.
std::span<const KeyItemRow> second_table() { return key_item_rows().subspan(kFirstTableRows, kSecondTableRows); }

// Gathers the flags of every row bearing the name; an unknown name gives an empty list.
std::vector<std::uint32_t> key_item_flag_ids(std::string_view name) {
    std::vector<std::uint32_t> out;
    for (const KeyItemRow& row : key_item_rows()) {
        if (row.name == name) out.insert(out.end(), row.flags.begin(), row.flags.end());
    }
    return out;
}

bool is_honeblade(std::string_view name) {
    return std::any_of(ks_logic::items::kHoneblades.begin(), ks_logic::items::kHoneblades.end(),
                       [&](const auto& blade) { return blade.display_name == name; });
}

void apply_key_items(const ReceivedNameSet& names) {
    if (names.empty()) return;
    for (const KeyItemRow& row : key_item_rows()) {
        if (!name_in(names, row.name)) continue;
        std::size_t count = 0;
        for (const std::uint32_t flag : row.flags) {
            if (event_flags::get_flag(flag)) continue;
            // A flag that the bingo state contains is left alone even though its item was
            // received.
            if (bingo_state::contains_id(flag)) continue;
            if (event_flags::set_flag(flag, true)) {
                ++count;
                note_set(flag);
            }
        }
        if (count > 0) {
            ks_base::log::info(kLogTarget, "key item '{}': obtained/restored flag(s) [{}] applied ({} newly set)",
                              row.name, fmt::join(row.flags, ", "), count);
        }
    }
}

// Unlike apply_key_items, this writes without asking the bingo state and also rewrites flags
// already set. The earlier reading decides whether a flag counts as newly set.
void apply_rider_key_item(std::string_view name) {
    for (const KeyItemRow& row : key_item_rows()) {
        if (row.name != name) continue;
        for (const std::uint32_t flag : row.flags) {
            const bool before = event_flags::get_flag(flag);
            event_flags::set_flag(flag, true);
            if (!before) note_set(flag);
        }
    }
}

// Lets the reconciler's own writes join the newly-set record. Only flags from the key item table
// or rune possession flags are kept; others are ignored.
void note_reconciler_write(std::uint32_t flag, bool was_set) {
    if (was_set) return;
    const auto rows = key_item_rows();
    const bool key_flag =
        std::any_of(rows.begin(), rows.end(),
                    [&](const KeyItemRow& row) { return std::find(row.flags.begin(), row.flags.end(), flag) != row.flags.end(); }) ||
        std::any_of(gr::kGreatRuneNames.begin(), gr::kGreatRuneNames.end(),
                    [&](const auto& rune) { return rune.possession_flag == flag; });
    if (key_flag) note_set(flag);
}

std::set<std::uint32_t> newly_set_snapshot() { return *locked(newly_set(), "newly-set flag set"); }

// Returns the module to its state before init_tables and arm_altar_restores, so both must run
// again before possession flags or altar restores are applied.
void reset_state() {
    locked(altar_flags(), "altar list")->clear();
    log_once.store(0);
    locked(newly_set(), "newly-set flag set")->clear();
    locked(possession(), "possession map")->reset();
}

// Returns a count, not a bit mask: three different runes received give 3. Each rune counts once,
// as the names form a set.
std::uint64_t great_rune_mask(const ReceivedNameSet& names) {
    if (names.empty()) return 0;
    return static_cast<std::uint64_t>(std::count_if(gr::kGreatRuneNames.begin(), gr::kGreatRuneNames.end(),
                                                    [&](const auto& row) { return name_in(names, row.name); }));
}

// Returns the gate's prerequisite flags rather than runes, and only once enough runes are
// received. A requirement of zero gives none.
std::vector<std::uint32_t> great_runes_in_name_set(const ReceivedNameSet& names, std::uint64_t required) {
    if (required == 0 || great_rune_mask(names) < required) return {};
    return {gr::kCapitalPrerequisiteFlags.begin(), gr::kCapitalPrerequisiteFlags.end()};
}

// A requirement of zero leaves the gate flags untouched in both directions. Otherwise, reaching
// the count sets the prerequisites, and falling short clears 182: with 2 required and 1 received,
// a set 182 is cleared on each call, while 105 is left as it is.
void apply_great_runes(const ReceivedNameSet& names, std::uint64_t required) {
    if (required == 0) return;
    const std::uint64_t total = great_rune_mask(names);
    if (total >= required) {
        lower(kBit182NotCleared | kBit182Closed);
        const auto prerequisites = great_runes_in_name_set(names, required);
        std::vector<std::uint32_t> applied;
        for (std::size_t i = 0; i < prerequisites.size(); ++i) {
            const std::uint32_t flag = prerequisites[i];
            // The index picks the log bit, so there is room for two prerequisites; a third would
            // share bit 2 with the 182 warning.
            const auto bit = static_cast<std::uint8_t>(1u << i);
            if (event_flags::get_flag(flag)) {
                lower(bit);
                continue;
            }
            const bool accepted = event_flags::set_flag(flag, true);
            // Success is judged by reading the flag back, because an accepted write may still not
            // stick. The warning appears once until the flag is seen set.
            if (event_flags::get_flag(flag)) {
                lower(bit);
                applied.push_back(flag);
            } else if (raise(bit)) {
                ks_base::log::warn(kLogTarget,
                                  "great runes: {} TY-received -- Ostmere prerequisite flag {} did not stick (write "
                                  "accepted={}); retrying every stable in-world tick",
                                  total, flag, accepted);
            }
        }
        if (!applied.empty()) {
            ks_base::log::info(kLogTarget,
                              "great runes: {} TY-received -- Ostmere gate prerequisite flag(s) [{}] applied; readback "
                              "[(105, {}), (182, {})]",
                              total, fmt::join(applied, ", "), event_flags::get_flag(105), event_flags::get_flag(182));
        }
        return;
    }
    // The host's own event re-derives 182 from the possession flags; the seed's count decides.
    const auto held = event_flags::read_flag(182);
    // An unreadable flag is treated like a clear one here: nothing is written.
    if (!held || !*held) return;
    const bool accepted = event_flags::set_flag(182, false);
    if (event_flags::read_flag(182) == std::optional<bool>(true)) {
        if (raise(kBit182NotCleared)) {
            ks_base::log::warn(kLogTarget,
                              "great runes: {}/{} TY-received -- vanilla Ostmere flag 182 did not clear (write "
                              "accepted={}); retrying",
                              total, required, accepted);
        }
        return;
    }
    // Only the failure bit is lowered. The closed bit stays raised until the count is met, so
    // clearing 182 again and again logs a single line.
    lower(kBit182NotCleared);
    if (raise(kBit182Closed)) {
        ks_base::log::info(kLogTarget,
                          "great runes: {}/{} TY-received -- held vanilla Ostmere flag 182 closed (re-derived from "
                          "possession flags 171-177 by vanilla event 730; clearing every tick, logging once)",
                          total, required);
    }
}

// Replaces the previous list instead of adding to it. Of the matching second-table rows, only
// flags within the altar range are armed.
void arm_altar_restores(std::span<const std::string> item_names) {
    const ReceivedNameSet names(item_names.begin(), item_names.end());
    std::vector<std::uint32_t> armed;
    for (const KeyItemRow& row : second_table()) {
        if (!name_in(names, row.name)) continue;
        for (const std::uint32_t flag : row.flags) {
            if (flag >= gr::kFirstAltarFlag && flag <= gr::kLastAltarFlag) armed.push_back(flag);
        }
    }
    ks_base::log::info(kLogTarget, "great-rune altars: {} restore flag(s) armed from the seed item map", armed.size());
    *locked(altar_flags(), "altar list") = std::move(armed);
}

void apply_altar_restores() {
    // Called every tick: the copy reuses its buffer rather than allocate one each time.
    static thread_local std::vector<std::uint32_t> flags;
    // The lock is released after this copy, so no event flag call runs while it is held.
    flags = *locked(altar_flags(), "altar list");
    std::size_t count = 0;
    for (const std::uint32_t flag : flags) {
        if (event_flags::get_flag(flag)) continue;
        if (event_flags::set_flag(flag, true)) ++count;
    }
    if (count > 0) {
        ks_base::log::info(kLogTarget, "great-rune altars: {} restore flag(s) applied before vanilla award", count);
    }
}

// Inverts the location-to-flag table into flag-to-locations, keeping possession flags only.
// Sorting gives a stable order, which the unordered source does not.
gr::PossessionMap possession_map_of(const std::unordered_map<std::int64_t, std::uint32_t>& flag_poll_table) {
    gr::PossessionMap map;
    for (const auto& [location, flag] : flag_poll_table) {
        if (gr::is_possession_flag(flag)) map[flag].push_back(location);
    }
    for (auto& [flag, locations] : map) std::sort(locations.begin(), locations.end());
    return map;
}

void init_tables(gr::PossessionMap map) {
    ks_base::log::info(kLogTarget, "{}", gr::possession_mode(map));
    *locked(possession(), "possession map") = std::move(map);
}

// Despite the name, this returns location ids: {171: [5, 9], 172: [2]} gives [2, 5, 9]. The list
// is empty before init_tables.
std::vector<std::int64_t> collect_flags_to_apply() {
    std::vector<std::int64_t> out;
    {
        auto map = locked(possession(), "possession map");
        if (!map->has_value()) return out;
        for (const auto& [flag, locations] : **map) out.insert(out.end(), locations.begin(), locations.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A flag tied to no location is due at once; otherwise all its locations must be checked. If 171
// maps to 5 and 9, checking 5 alone is not enough. The poll table pairs those locations with this
// same flag, so setting it early would make it read as set before they are checked.
bool possession_flag_due(std::uint32_t flag, const gr::PossessionMap& map, bool force,
                         const std::unordered_set<std::int64_t>& checked) {
    if (force) return true;
    const auto it = map.find(flag);
    if (it == map.end() || it->second.empty()) return true;
    if (checked.empty()) return false;
    return std::all_of(it->second.begin(), it->second.end(),
                       [&](std::int64_t location) { return checked.contains(location); });
}

std::vector<std::uint32_t> received_possession_flags(const ReceivedNameSet& names) {
    std::vector<std::uint32_t> flags;
    for (const auto& row : gr::kGreatRuneNames) {
        if (name_in(names, row.name)) flags.push_back(row.possession_flag);
    }
    return flags;
}

// Any received flag still clear counts as pending, including one that is waiting for its
// locations.
bool possession_pending_among(std::span<const std::uint32_t> received_flags) {
    if (received_flags.empty()) return false;
    if (!locked(possession(), "possession map")->has_value()) return false;
    return std::any_of(received_flags.begin(), received_flags.end(),
                       [](std::uint32_t flag) { return !event_flags::get_flag(flag); });
}

void great_rune_possession(const ReceivedNameSet& names, const std::unordered_set<std::int64_t>& checked) {
    gr::PossessionMap copy;
    {
        auto map = locked(possession(), "possession map");
        if (!map->has_value()) return;
        // Copied so that the possession lock is free before the flag calls and note_set, which
        // takes another lock.
        copy = **map;
    }
    std::vector<std::uint32_t> applied;
    for (const auto& row : gr::kGreatRuneNames) {
        if (!name_in(names, row.name)) continue;
        if (event_flags::get_flag(row.possession_flag)) continue;
        if (!possession_flag_due(row.possession_flag, copy, false, checked)) continue;
        if (event_flags::set_flag(row.possession_flag, true)) {
            applied.push_back(row.possession_flag);
            note_set(row.possession_flag);
        }
    }
    if (!applied.empty()) {
        ks_base::log::info(kLogTarget, "great-rune possession: vanilla flag(s) [{}] applied (counted by CountEventFlags "
                                      "170-179)",
                          fmt::join(applied, ", "));
    }
}

// Handles one rune by name without knowing which locations are checked, so it sets the flag only
// when no location is tied to it. Runes with locations are left to great_rune_possession.
void apply_key_item_by_name(std::string_view name) {
    const auto flag = gr::name_of(name);
    if (!flag) return;
    {
        auto map = locked(possession(), "possession map");
        if (!map->has_value()) return;
        if (event_flags::get_flag(*flag)) return;
        const auto it = (*map)->find(*flag);
        if (it != (*map)->end() && !it->second.empty()) return;
    }
    event_flags::set_flag(*flag, true);
    note_set(*flag);
}

namespace test_support {

std::vector<std::uint32_t> armed_altar_flags() { return *locked(altar_flags(), "altar list"); }

std::optional<gr::PossessionMap> possession_map() { return *locked(possession(), "possession map"); }

}  // namespace test_support

}  // namespace kestrune_tessary::keyitems
