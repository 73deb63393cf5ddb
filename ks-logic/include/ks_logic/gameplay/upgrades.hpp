#pragma once
// Weapon ids and their upgrade levels.

#include <cstdint>
#include <optional>

namespace ks_logic::upgrades {

// Weapon ids are 1000000..89999999: the base is the id rounded down to a multiple of 100, the
// rest is the upgrade level.
struct WeaponLevel {
    std::uint32_t base = 0;
    std::uint32_t level = 0;
};
std::optional<WeaponLevel> split_weapon_level(std::uint32_t full_item_id);

}  // namespace ks_logic::upgrades
