#pragma once
// Infinite stock of the seed's shop wares: ShopLineupParam row -> ware.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <unordered_map>
#include "ks_logic/core/slot_data.hpp"
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_stock {

void configure(std::unordered_map<std::uint32_t, ks_logic::slot_data::ShopStockEntry> stock);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::unordered_map<std::uint32_t, ks_logic::slot_data::ShopStockEntry>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_stock
