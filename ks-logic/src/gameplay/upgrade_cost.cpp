/*
 * Decides whether a stone cost exceeds a configured cap, for regular stones only.
 */
#include "ks_logic/gameplay/upgrade_cost.hpp"

#include <algorithm>

namespace ks_logic::upgrade_cost {

bool is_regular_stone(std::int32_t material) {
    return (material >= 10100 && material <= 10107) || material == 10140;
}

bool should_clamp(std::int32_t material, std::int8_t count, std::int64_t cap) {
    // A cap of 0, which clamp_cap also returns for negative values, switches clamping off.
    if (cap < 1 || cap > 6) return false;
    return is_regular_stone(material) && count > cap;
}

std::int32_t clamp_cap(std::int64_t value) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, 6)); }

}  // namespace ks_logic::upgrade_cost
