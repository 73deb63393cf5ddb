#pragma once
// The abilities the seed can lock, as one byte: bit n is ability n in the order jump, crouch,
// roll, r1, r2, l1, l2, heal. Each but heal stands for bits of the host's 64-bit action word;
// heal is kept locked by a special effect instead.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::ability_lock {

using AbilitySet = std::uint8_t;

inline constexpr std::array<std::string_view, 8> kAbilityNames{"jump", "crouch", "roll", "r1",
                                                               "r2",   "l1",     "l2",   "heal"};
inline constexpr std::array<std::uint64_t, 8> kActionBits{0x40,        0x2000,   0x30000, 0x80001,
                                                          0x200000002, 0x100004, 0x400000008, 0};
inline constexpr AbilitySet kHeal = 0x80;

// The ability number of a name (trimmed, ASCII case-insensitive), or nothing.
std::optional<std::uint8_t> ability_index(std::string_view name);

// The names of the set's abilities in bit order, joined with "," (no space).
std::string names_of(AbilitySet set);
inline std::string set_bit_names(AbilitySet set) { return names_of(set); }

// The OR of the host action bits of the set's abilities.
std::uint64_t input_mask_of(AbilitySet set);
// The abilities of the set (heal never) whose host bits meet the request word.
AbilitySet blocked_in_input(AbilitySet set, std::uint64_t request);
// Names separated by spaces, tabs or commas; the first unknown piece is the error.
std::expected<AbilitySet, std::string> parse_ability(std::string_view text);

}  // namespace ks_logic::ability_lock
