/*
 * Answers questions about seed items from lookup tables: which flags belong to listed goods, which
 * checks move to a split flag, and how many stones or fragments an item brings. The counting
 * functions share the path from item to host id to row number, and clamp copies before narrowing
 * them.
 */
#include "ks_logic/core/items.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace ks_logic::items {

namespace {

// The two masks split a host id without overlap into four category bits and 28 row bits.
constexpr std::uint32_t kGoodsCategory = 0x40000000u;
constexpr std::uint32_t kCategoryMask = 0xF0000000u;
constexpr std::uint32_t kRowMask = 0x0FFFFFFFu;
constexpr std::uint32_t kLothewoodFragmentRow = 2010000;

// A missing, zero or negative count is one copy.
std::int64_t copies_of(std::int64_t item, const ItemCounts& item_counts) {
    auto it = item_counts.find(item);
    return it != item_counts.end() && it->second >= 2 ? it->second : 1;
}

// Host ids are kept in the seed's tables as 64-bit numbers; the host reads their low 32 bits.
std::optional<std::uint32_t> host_id_of(std::int64_t item, const ItemMap& item_map) {
    auto it = item_map.find(item);
    if (it == item_map.end()) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->second));
}

}  // namespace

// Output follows the order of kHoneblades, and a repeated id adds its flags once. affinity_count
// limits the copy to the used front part of the array.
std::vector<std::uint32_t> flatten_listed_members(const std::vector<std::uint32_t>& goods_ids) {
    std::vector<std::uint32_t> out;
    for (const HonebladeEntry& row : kHoneblades) {
        if (std::find(goods_ids.begin(), goods_ids.end(), row.goods_id) == goods_ids.end()) continue;
        out.insert(out.end(), row.affinity_flags.begin(), row.affinity_flags.begin() + row.affinity_count);
    }
    return out;
}

// Flags are rewritten in place, so later rows compare against values already changed. Several
// locations sharing a check flag all move but yield one repoint.
std::vector<HonebladeRepoint> honeblade_check_split(std::unordered_map<std::int64_t, std::uint32_t>& location_flags) {
    std::vector<HonebladeRepoint> out;
    for (const HonebladeEntry& row : kHoneblades) {
        bool moved = false;
        for (auto& [location, flag] : location_flags) {
            if (flag != row.check_flag()) continue;
            flag = row.split_flag();
            moved = true;
        }
        if (moved) out.push_back({row.check_lot_row, row.split_flag()});
    }
    return out;
}

// 10100 gives 1, 10107 gives 8, 10160 gives 11 and 10168 gives 19. 0 means no slot, and the tally
// skips it.
std::uint8_t stone_slot(std::uint32_t goods_row) {
    if (goods_row >= 10100 && goods_row <= 10107) return static_cast<std::uint8_t>(goods_row - 10100 + 1);
    if (goods_row == 10140) return 9;
    if (goods_row >= 10160 && goods_row <= 10168) return static_cast<std::uint8_t>(goods_row - 10160 + 11);
    if (goods_row == 10200) return 20;
    return 0;
}

void tally_smithing_stones(StoneTally& tally, std::int64_t item, const ItemMap& item_map, const ItemCounts& item_counts) {
    const auto host = host_id_of(item, item_map);
    // 0x40002774 passes as goods, and its row bits are 10100, hence slot 1.
    if (!host || (*host & kCategoryMask) != kGoodsCategory) return;
    const std::uint8_t slot = stone_slot(*host & kRowMask);
    if (slot == 0) return;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    const auto copies = static_cast<std::uint32_t>(std::min<std::int64_t>(copies_of(item, item_counts), kMax));
    std::uint32_t& counter = tally.slots[slot];
    // Compares before adding, because an unsigned sum would wrap; the counter stays at the maximum
    // instead.
    counter = counter > kMax - copies ? kMax : counter + copies;
}

std::int32_t lothewood_fragment_count(std::int64_t item, const ItemMap& item_map, const ItemCounts& item_counts) {
    const auto host = host_id_of(item, item_map);
    if (!host || (*host & kRowMask) != kLothewoodFragmentRow) return 0;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(copies_of(item, item_counts), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace ks_logic::items
