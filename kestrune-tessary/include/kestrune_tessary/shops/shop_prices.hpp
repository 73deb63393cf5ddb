#pragma once
// Rolled rune prices of merchant rows: stored once per connection from the seed's
// "shopRunePrices", written into the rows' price once the host's table is loaded, then read back
// and reported. "KS_SHOP_PRICES" set to 0, false or off switches the pass off for diagnosis.
//
// Log target: "kestrune_tessary::shop_prices".

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune_tessary::shop_prices {

// ShopLineupParam row -> rolled price.
using ShopRunePrices = std::unordered_map<std::uint32_t, std::uint32_t>;

// The seed's map, ordered by row. The host keeps a price as a signed 32-bit number: a price
// above its range is stored as the largest it can hold, with one warn line per row.
void configure(std::map<std::int64_t, std::uint32_t> prices);
// True when done (latched).
bool apply();
std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_row_values(const ShopRunePrices& map);
// World entry: the pass runs once more.
void rearm();
// Seed change: no prices until the next seed configures its own.
void reset_for_seed();

namespace test_support {
// What configure was handed; nothing before the first.
std::optional<std::map<std::int64_t, std::uint32_t>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_prices
