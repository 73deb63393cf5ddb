#pragma once
// Icons shown for foreign shop wares: (shop location id, preview goods).
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <utility>
#include <vector>
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_icon {

void configure(std::vector<std::pair<std::int64_t, std::uint32_t>> pairs);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::vector<std::pair<std::int64_t, std::uint32_t>>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_icon
