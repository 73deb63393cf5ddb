#pragma once
// Preview goods shown for foreign shop wares: (shop location id, preview goods).
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <utility>
#include <vector>
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_preview {

void configure(std::vector<std::pair<std::int64_t, std::uint32_t>> pairs);

// The shelf a talk command opened (first and last ShopLineupParam row). Until the module lands
// it does nothing.
void note_shop_open(std::int32_t start, std::int32_t end);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::vector<std::pair<std::int64_t, std::uint32_t>>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_preview
