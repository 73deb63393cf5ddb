#pragma once
// The flask ladder in the game: each tick the healing-flask count is raised to the rung that the
// received "Progressive Flask Upgrade" count has reached. Charges only go up; potency is other
// items' business.
//
// Log target: "kestrune_tessary::flask".

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_logic/delivery/flask.hpp"

namespace kestrune_tessary::flask {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::flask";
inline constexpr std::string_view kUpgradeName = "Progressive Flask Upgrade";

// PlayerGameData: healing-flask charges, and the other flask's beside it.
inline constexpr std::uintptr_t kHealingCharges = 0x101;
inline constexpr std::uintptr_t kOtherCharges = 0x102;

// At every connect; an empty ladder is none.
void enable(std::vector<ks_logic::flask::Rung> ladder);

// (charges before, charges after) when this call raised them.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tick(std::uint64_t received);

namespace test_support {
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::flask
