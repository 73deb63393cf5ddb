#pragma once
// Display names of the sweep triggers: one static row per boss whose death flag fires a sweep.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ks_logic::sweep_boss_names {

struct BossRow {
    std::uint32_t flag = 0;
    std::string_view name;
};

// The row's name for exactly this flag.
std::optional<std::string_view> boss_name(std::uint32_t flag);

namespace test_support {
// The table, sorted ascending by flag.
std::span<const BossRow> rows();
}  // namespace test_support

}  // namespace ks_logic::sweep_boss_names
