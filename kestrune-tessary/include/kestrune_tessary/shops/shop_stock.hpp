#pragma once
// Infinite-stock merchant rows rerolled to other consumables: the seed lists the rows with the
// new ware and its price ("shopInfiniteStock"); the pass rewrites them once the host's table is
// loaded and clears any stock flag they carry. Runs from the core tick while the player is in
// the world; latches; a configure step or a world entry re-arms it.
//
// Log target: "kestrune_tessary::shop_stock".

#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ks_logic/core/slot_data.hpp"

namespace kestrune_tessary::shop_stock {

using ShopInfiniteStock = std::unordered_map<std::uint32_t, ks_logic::slot_data::ShopStockEntry>;
// row, goods, equipType, price
using RerollRow = std::tuple<std::uint32_t, std::int32_t, std::uint8_t, std::int32_t>;

void configure(ShopInfiniteStock stock);
// True when done (latched).
bool apply_reroll();
std::vector<RerollRow> collect_reroll_rows(const ShopInfiniteStock& table);
// World entry: the pass runs once more.
void rearm();
// A new seed: no table until the seed configures one.
void reset_for_seed();

namespace test_support {
// The stored table; nothing before the first configure.
std::optional<ShopInfiniteStock> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_stock
