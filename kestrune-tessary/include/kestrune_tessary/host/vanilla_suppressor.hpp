#pragma once
// The vanilla-pickup suppressor of the add-item path: host item id -> the check flags under which
// a pickup of that item is the check's vanilla item and must not reach the bag. Until the
// suppressor lands, configuring it keeps the last table handed over and does nothing else.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrune_tessary::detour {

using SuppressorTable = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Arms (entries) or disarms (empty) the suppressor; called once per seed and slot.
void configure_vanilla_suppressor(SuppressorTable table);

namespace test_support {
std::optional<SuppressorTable> last_vanilla_suppressor();
void reset_vanilla_suppressor();
}  // namespace test_support

}  // namespace kestrune_tessary::detour
