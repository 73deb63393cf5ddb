#pragma once
// Item facts the core session derives from the host's data and the seed's item tables: the
// honeblade table (the five honeblade key items, the affinity flags each unlocks and the pickup
// lot that checks it), and the tallies of smithing stones and Lothewood fragments over the
// received-items stream.

#include <array>
#include <optional>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ks_logic::items {

// One honeblade. Its check flag is its first affinity flag (the host sets it on pickup); the
// split flag, one above it, is where the pickup's check moves so that a pickup and an affinity
// unlock can be told apart.
struct HonebladeEntry {
    std::uint32_t goods_id = 0;  // full item id
    std::array<std::uint32_t, 3> affinity_flags{};
    std::uint8_t affinity_count = 0;
    std::uint32_t check_lot_row = 0;  // ItemLotParam_map
    std::string_view display_name;

    constexpr std::uint32_t check_flag() const { return affinity_flags[0]; }
    constexpr std::uint32_t split_flag() const { return affinity_flags[0] + 1; }
};

// The host's five honeblades, in table order. The display names are the host's and kept as data;
// no decision reads them.
inline constexpr std::array<HonebladeEntry, 5> kHoneblades{{
    {0x4000230A, {65610, 65620, 65630}, 3, 10000420, "Honeblade of the Ember Vow"},
    {0x4000230B, {65640, 65650, 0}, 2, 1051360070, "Honeblade of the Quiet Tide"},
    {0x4000230C, {65660, 65670, 0}, 2, 11001010, "Honeblade of the Pale Orchard"},
    {0x4000230D, {65680, 65690, 0}, 2, 14000500, "Honeblade of the Iron Choir"},
    {0x4000230E, {65720, 65700, 65710}, 3, 12020010, "Honeblade of the Last Lantern"},
}};

// A check lot of the honeblade table moved onto its split flag.
struct HonebladeRepoint {
    std::uint32_t lot_row = 0;       // ItemLotParam_map row id
    std::uint32_t get_item_flag = 0;  // the new getItemFlagId
    friend bool operator==(const HonebladeRepoint&, const HonebladeRepoint&) = default;
};

// The affinity flags of every honeblade whose full goods id is in `goods_ids` (exact id; a
// repeat counts once), in table order and each row's flag order.
std::vector<std::uint32_t> flatten_listed_members(const std::vector<std::uint32_t>& goods_ids);

// Moves every location guarded by a honeblade's check flag onto its split flag, and returns one
// repoint per honeblade that had such a location, in table order.
std::vector<HonebladeRepoint> honeblade_check_split(std::unordered_map<std::int64_t, std::uint32_t>& location_flags);

// Framework item id -> full host item id ("tyIdsToItemIds") and -> copies ("itemCounts").
using ItemMap = std::unordered_map<std::int64_t, std::int64_t>;
using ItemCounts = std::unordered_map<std::int64_t, std::int64_t>;

// Received smithing stones by upgrade slot: 1-8 the regular levels, 9 the top regular stone,
// 11-19 the somber levels, 20 the top somber stone. Slots 0 and 10 stay 0.
struct StoneTally {
    std::array<std::uint32_t, 21> slots{};
    friend bool operator==(const StoneTally&, const StoneTally&) = default;
};

// The tally slot of a goods row, or 0 for a row that is no smithing stone.
std::uint8_t stone_slot(std::uint32_t goods_row);

// Adds the copies of one received item to its stone's slot (saturating); items that are no
// mapped goods stone add nothing.
void tally_smithing_stones(StoneTally& tally, std::int64_t item, const ItemMap& item_map, const ItemCounts& item_counts);

// The Lothewood fragments one received item stands for: its copies when its host row (any
// category) is 2010000, else 0.
std::int32_t lothewood_fragment_count(std::int64_t item, const ItemMap& item_map, const ItemCounts& item_counts);

}  // namespace ks_logic::items
