#pragma once
// The static check-lots table shipped beside the client library: for every check the generator
// knows, keyed by the check's event flag, the item lots (and slots) that pay its vanilla item and
// the weapon or armour ids whose vanilla pickup must be dropped. What cannot be read is left out;
// a file that is no table at all stands as the empty table.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ks_logic::check_lots {

struct CheckLotsTableEntry {
    std::uint32_t lot = 0;
    std::vector<std::uint8_t> slots;  // 1..8, in file order, repeats kept

    bool operator==(const CheckLotsTableEntry&) const = default;
};

using LotMap = std::unordered_map<std::uint32_t, CheckLotsTableEntry>;
using LotMapV2 = std::unordered_map<std::uint32_t, std::vector<CheckLotsTableEntry>>;
using ItemIds = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

struct CheckLotsTable {
    LotMap map;
    LotMap enemy;
    ItemIds items;
    LotMapV2 map_v2;
    LotMapV2 enemy_v2;
    std::uint32_t placeholder_goods = 0;

    bool operator==(const CheckLotsTable&) const = default;
};

// The whole file's text; trailing NULs are ignored. A text that is not a JSON object cannot be
// the table, and says why: its reader stands the empty table in for it, and logs the reason.
std::expected<CheckLotsTable, std::string> parse_table(std::string_view text);

LotMap parse_lot_map(const boost::json::value* value);
LotMapV2 parse_lot_map_v2(const boost::json::value* value);
ItemIds collect_lot_ids(const boost::json::value* value);
// The elements of a "slots" array that are integers 1..8, in order.
std::vector<std::uint8_t> collect_small_counts(const boost::json::value* value);

}  // namespace ks_logic::check_lots
