#pragma once
// The check lots: item lots that stand for location checks, and the placeholder goods that the
// rewritten lots hand out instead of their own items.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrune_tessary::check_lots {

// Lot id -> the lot's slot numbers.
using LotTable = std::unordered_map<std::uint32_t, std::vector<std::uint8_t>>;

// Replaces the four lot tables and the placeholder goods row (0: none).
void configure(LotTable map_goods_blank, LotTable enemy_goods_blank, LotTable map_non_goods,
               LotTable enemy_non_goods, std::uint32_t placeholder_row);

// The configured placeholder goods row; 0 when none. Safe on any thread.
std::uint32_t placeholder_goods();

namespace test_support {
struct Configuration {
    LotTable map_goods_blank;
    LotTable enemy_goods_blank;
    LotTable map_non_goods;
    LotTable enemy_non_goods;
    std::uint32_t placeholder_row = 0;
};
// What the last configure call installed; nothing before the first (or after reset).
std::optional<Configuration> configured();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::check_lots
