#pragma once
// Merchant bell bearings: which merchant rows carry framework stock this seed.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <utility>
#include <vector>
#include <optional>
#include <tuple>

namespace kestrune_tessary::merchant_bells {

void report_unstocked(std::vector<std::pair<std::uint32_t, std::uint32_t>> row_flags);

// The shelf a talk command opened (first and last ShopLineupParam row). Until the module lands
// it does nothing.
void hand_in(std::int32_t start, std::int32_t end);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> last_report_unstocked();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::merchant_bells
