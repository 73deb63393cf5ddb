#pragma once
// Rune prices of the seed's shop wares, ordered by ShopLineupParam row.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_prices {

void configure(std::map<std::int64_t, std::uint32_t> prices);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::map<std::int64_t, std::uint32_t>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_prices
