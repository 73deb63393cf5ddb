#pragma once
// Merchant hints announced to the multiworld: location id -> check flag.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <unordered_map>
#include <vector>
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_hints {

void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags);

// The shelf a talk command opened (first and last ShopLineupParam row). Until the module lands
// it does nothing.
void on_shop_open(std::int32_t start, std::int32_t end);

// Hands over and empties the region-completion shop checks viewed since the last call. Until the
// module lands nothing records views, so the list holds only what test support put there.
std::vector<std::int64_t> take_viewed_shops();

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::unordered_map<std::int64_t, std::uint32_t>> last_configure();
// Appends a viewed shop check, as the shop-open step will.
void record_view(std::int64_t location);
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_hints
