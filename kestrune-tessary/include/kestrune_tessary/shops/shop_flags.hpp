#pragma once
// Shop stock flags: the seed's (ShopLineupParam row, stock flag) pairs and the stock clamp.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <utility>
#include <vector>
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_flags {

void configure(std::vector<std::pair<std::uint32_t, std::uint32_t>> row_flags);
void configure_stock_clamp(std::vector<std::uint32_t> flags);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> last_configure();
std::optional<std::vector<std::uint32_t>> last_configure_stock_clamp();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_flags
