#pragma once
// Static tables shipped beside the client library, and the slot-data readers the application
// uses. A seed that does not carry a table itself falls back to the static one; where that was
// found (or that it was not) is logged once per search, so a missing file is visible in the log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "kestrune_tessary/checks/flagpoll.hpp"
#include "kestrune_tessary/core/slot_data.hpp"
#include "ks_logic/checks/check_lots.hpp"
#include "ks_logic/core/slot_data.hpp"

namespace tessary_rs::data::game {
struct GameIndex;
}

namespace kestrune_tessary::core {

// Log target of the static-table search.
inline constexpr std::string_view kStaticTableTarget = "kestrune_tessary::core";

enum class StaticTablePlace {
    BesideLibrary,
    ModDirectory,  // the legacy place
    Absent,
};

struct StaticTableLocation {
    std::filesystem::path path;  // for Absent: the first path tried (the bare name when no folder is known)
    StaticTablePlace place = StaticTablePlace::Absent;
    // A file that is there but cannot be the table (unreadable, not of the table's shape), and
    // why: it is skipped as an absent one is.
    std::optional<std::string> unusable;

    bool operator==(const StaticTableLocation&) const = default;
};

// The three static tables the package ships.
inline constexpr std::string_view kShoplineupFlagsFile = "shoplineup_flags.json";
inline constexpr std::string_view kCheckLotsTableFile = "check_lots_table.json";
inline constexpr std::string_view kDeathAwardPairsFile = "death_award_pairs.json";

// Chooses the table's path: beside the library if the file is there, else in the mod directory
// (only when that is another folder) if the file is there, else absent. Logs nothing.
StaticTableLocation locate_static_table(std::string_view name, const std::optional<std::filesystem::path>& library_dir,
                                        const std::optional<std::filesystem::path>& mod_dir);

// The three tables a slot-data application reads, each searched and read as the application
// reads it, without a line logged: the application logs each search where it uses the table; and
// the flag poll's part of the configuration file. Read off the frame while the connection is
// made, the application's frame only takes them.
struct StaticTables {
    StaticTableLocation shoplineup;
    kestrune_tessary::slot_data::ShoplineupFlags shoplineup_flags;  // empty for any failure
    StaticTableLocation check_lots;
    ks_logic::check_lots::CheckLotsTable check_lots_table;  // empty when absent or unreadable
    StaticTableLocation death_award;
    kestrune_tessary::death_award_sweep::ReadTable death_award_table;
    flagpoll::ConfigFile flag_poll_config;
};

// Searches beside the client library, then in the mod directory, and reads all three.
StaticTables read_static_tables();
// The same over given folders (an unknown folder only narrows the search).
StaticTables read_static_tables_in(const std::optional<std::filesystem::path>& library_dir,
                                   const std::optional<std::filesystem::path>& mod_dir);

// Where the table of file `name` was found (beside the client library, else in the mod directory,
// else absent), logged where the application reaches the table. The search itself was made with
// the tables, off the frame; a name the package does not ship is absent.
const StaticTableLocation& find_static_table(const StaticTables& tables, std::string_view name);
// "check_lots_table.json" as read with the tables, its search logged as `find_static_table` logs
// it; the empty table when it could not be found or read.
const ks_logic::check_lots::CheckLotsTable& load_check_lots_table(const StaticTables& tables);

// Readers of numeric-keyed objects and integer arrays.
using ks_logic::slot_data::collect_i32_array;
using ks_logic::slot_data::collect_slot_numbers;
using ks_logic::slot_data::goods_rows_of_item_map;
using ks_logic::slot_data::map_values_u32;
using ks_logic::slot_data::pairs_from_int_map;
using ks_logic::slot_data::pairs_from_u32_map;
using ks_logic::slot_data::read_lot_slot_lists;
using ks_logic::slot_data::slot_object_to_map;
using ks_logic::slot_data::slot_object_to_map_int;

// One (key, value text) per top-level member of the slot data named in `keys`, in their order,
// values cut as the dump cuts them; a key the slot data lacks gives none, and slot data that is
// not an object none at all. The dump collects its lines key by key, in the order of
// `ks_logic::slot_data::dump_keys` (by key bytes).
std::vector<std::pair<std::string, std::string>> collect_dump_lines(const boost::json::value& slot,
                                                                   std::span<const std::string> keys);

// The names the own game's data gives the item map's framework ids, collected a part at a time:
// the names of at most `count` entries from `next` on, appended to `names` in the map's order;
// `next` is left after the last entry looked at. Ids the game does not name, and every id when
// there is no known game, are left out.
void own_item_names(const ks_logic::slot_data::ItemMap& item_map, ks_logic::slot_data::ItemMap::const_iterator& next,
                    std::size_t count, const tessary_rs::data::game::GameIndex* own_game,
                    std::vector<std::string>& names);

}  // namespace kestrune_tessary::core
