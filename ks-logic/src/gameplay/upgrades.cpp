/*
 * Splits a weapon id by its last two digits: 1000025 gives base 1000000 and level 25.
 */
#include "ks_logic/gameplay/upgrades.hpp"

namespace ks_logic::upgrades {

std::optional<std::pair<std::uint32_t, std::uint32_t>> split_weapon_level(std::uint32_t weapon_id) {
    if (weapon_id < 1000000 || weapon_id > 89999999) return std::nullopt;
    return std::pair{weapon_id / 100 * 100, weapon_id % 100};
}

}  // namespace ks_logic::upgrades
