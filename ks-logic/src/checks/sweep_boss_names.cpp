/*
 * Finds a boss name by flag in a table compiled in from an include file.
 */
#include "ks_logic/checks/sweep_boss_names.hpp"

#include <algorithm>
#include <array>

namespace ks_logic::sweep_boss_names {

namespace {

constexpr BossRow kRows[] = {
#include "checks/sweep_boss_rows.inc"
};

}  // namespace

std::optional<std::string_view> boss_name(std::uint32_t flag) {
    // The rows must ascend by flag for this search. It stops at the first row not below `flag`,
    // hence the equality test after it.
    auto it = std::lower_bound(std::begin(kRows), std::end(kRows), flag,
                               [](const BossRow& row, std::uint32_t f) { return row.flag < f; });
    if (it == std::end(kRows) || it->flag != flag) return std::nullopt;
    return it->name;
}

namespace test_support {

std::span<const BossRow> rows() { return kRows; }

}  // namespace test_support

}  // namespace ks_logic::sweep_boss_names
