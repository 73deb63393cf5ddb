/*
 * Computes how many upgrade levels a stone tally can pay for, and splits a weapon id into base and
 * level.
 */
#include "ks_logic/gameplay/stone_upgrade.hpp"

#include <algorithm>

#include "ks_logic/gameplay/upgrades.hpp"

namespace ks_logic::stone_upgrade {

std::uint32_t affordable_regular_level(const items::StoneTally& tally, std::uint32_t cost_cap) {
    // A cap below 1 means no cap. With cap 3 the steps cost 2, 3 and 3, so the running totals are
    // 2, 5 and 8, and 5 stones of tier 1 return level 2.
    const auto cost = [cost_cap](std::uint32_t host) { return cost_cap < 1 ? host : std::min(cost_cap, host); };
    const std::uint64_t first = cost(2);
    const std::uint64_t second = first + cost(4);
    const std::uint64_t third = second + cost(6);
    for (std::uint32_t tier = 1; tier <= 8; ++tier) {
        const std::uint64_t n = tally.slots[tier];
        const std::uint32_t below = 3 * (tier - 1);
        if (n < first) return below;
        if (n < second) return below + 1;
        if (n < third) return below + 2;
    }
    return tally.slots[9] > 0 ? 25 : 24;
}

std::uint32_t affordable_somber_level(const items::StoneTally& tally) {
    std::uint32_t level = 0;
    // Stops at the first empty slot, because a later stone can't pay for a skipped level.
    for (std::size_t slot = 11; slot <= 20 && tally.slots[slot] > 0; ++slot) ++level;
    return level;
}

}  // namespace ks_logic::stone_upgrade

namespace ks_logic::upgrades {

std::optional<WeaponLevel> split_weapon_level(std::uint32_t id) {
    if (id < 1'000'000 || id > 89'999'999) return std::nullopt;
    return WeaponLevel{id / 100 * 100, id % 100};
}

}  // namespace ks_logic::upgrades
