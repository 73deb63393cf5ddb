#pragma once
// Shop wares of this seed repointed at their checks: location id -> check flag.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <unordered_map>
#include <optional>
#include <tuple>

namespace kestrune_tessary::shop_repoint {

void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::unordered_map<std::int64_t, std::uint32_t>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_repoint
