/*
 * Builds rows and tables for weapon and reinforcement parameters, putting chosen fields at fixed
 * byte offsets so that parameter lookups have data to read.
 */
#include "platform/host/sim/weapons.hpp"

namespace platform::host::sim {

namespace {
constexpr std::uint32_t kReinforceRowSize = 0x48;
}

ParamRow WeaponRow::row(std::uint32_t id) const {
    return RowBytes(kSize).put(92, material_set_id).put(218, reinforce_type).row(id);
}

ParamTable weapon_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return ParamTable{"EQUIP_PARAM_WEAPON_ST", WeaponRow::kSize, layout, std::move(rows)};
}

std::vector<ParamRow> reinforce_rows(std::uint32_t reinforce_type, std::uint32_t max_level) {
    std::vector<ParamRow> rows;
    // Both ends are included, so a max_level of 2 with type 100 gives three rows with the ids 100,
    // 101 and 102.
    for (std::uint32_t level = 0; level <= max_level; ++level) {
        rows.push_back(RowBytes(kReinforceRowSize).put(0, 1.0f).row(reinforce_type + level));
    }
    return rows;
}

ParamTable reinforce_table(std::vector<ParamRow> rows, DescriptorLayout layout) {
    return ParamTable{"REINFORCE_PARAM_WEAPON_ST", kReinforceRowSize, layout, std::move(rows)};
}

}  // namespace platform::host::sim
