#pragma once
// Weapon upgrade levels as the host writes them into a weapon's item id.

#include <cstdint>
#include <optional>
#include <utility>

namespace ks_logic::upgrades {

// A weapon id (1,000,000..=89,999,999) as its base id (id / 100 * 100) and upgrade level
// (id % 100); nothing for any other id.
std::optional<std::pair<std::uint32_t, std::uint32_t>> split_weapon_level(std::uint32_t weapon_id);

}  // namespace ks_logic::upgrades
