#pragma once
// The one-shot sweep of checks the game awards on a boss's death.
// Until the module lands, its configure step keeps the last value handed to it and does nothing else.

#include <cstdint>
#include <filesystem>
#include <unordered_set>
#include <optional>
#include <tuple>

namespace kestrune_tessary::death_award_sweep {

void arm(std::filesystem::path pairs_path, std::unordered_set<std::uint32_t> check_flags);

namespace test_support {
// The last value each step handed over; nothing before the first.
std::optional<std::tuple<std::filesystem::path, std::unordered_set<std::uint32_t>>> last_arm();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::death_award_sweep
