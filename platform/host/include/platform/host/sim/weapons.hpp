#pragma once
// Weapon rows of the simulated parameter tables: `EquipParamWeapon` with the fields the client
// reads to learn a weapon's upgrade track, and the `ReinforceParamWeapon` rows that say how far a
// reinforcement type goes (one row per level, r + 0 ... r + max).

#include <cstdint>
#include <vector>

#include "platform/host/sim/params.hpp"

namespace platform::host::sim {

struct WeaponRow {
    static constexpr std::uint32_t kSize = 0x2F0;
    std::int32_t material_set_id = 0;  // byte 92 (2200 = the somber smithing set)
    std::int16_t reinforce_type = 0;   // byte 218
    ParamRow row(std::uint32_t id) const;
};

inline constexpr std::int32_t kSomberMaterialSet = 2200;

ParamTable weapon_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);

// Rows r, r + 1, ..., r + max_level of one reinforcement type.
std::vector<ParamRow> reinforce_rows(std::uint32_t reinforce_type, std::uint32_t max_level);
ParamTable reinforce_table(std::vector<ParamRow> rows, DescriptorLayout layout = DescriptorLayout::Wide24At40);

}  // namespace platform::host::sim
