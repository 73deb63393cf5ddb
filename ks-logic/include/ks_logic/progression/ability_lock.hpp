#pragma once
// The abilities the seed can lock, as one byte: bit n is ability n in the order jump, crouch,
// roll, r1, r2, l1, l2, heal.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::ability_lock {

using AbilitySet = std::uint8_t;

inline constexpr std::array<std::string_view, 8> kAbilityNames{"jump", "crouch", "roll", "r1",
                                                               "r2",   "l1",     "l2",   "heal"};

// The ability number of a name (trimmed, ASCII case-insensitive), or nothing.
std::optional<std::uint8_t> parse_name(std::string_view name);

// The names of the set's abilities in bit order, joined with ", ".
std::string names_of(AbilitySet set);

}  // namespace ks_logic::ability_lock
