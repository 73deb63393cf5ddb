#pragma once
// What the item-lot passes share: the host's parameter repository and the item-lot row layout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::checks::detail {

// Item id of slot N (1..8), its category (1 = goods) and the lot's acquisition flag.
constexpr std::size_t lot_item_offset(std::uint8_t slot) { return 4u * (slot - 1u); }
constexpr std::size_t lot_category_offset(std::uint8_t slot) { return 32u + 4u * (slot - 1u); }
inline constexpr std::size_t kLotFlagOffset = 128;
constexpr bool slot_in_range(std::uint8_t slot) { return slot >= 1 && slot <= 8; }

// `SoloParamRepository`, or 0 while the host has not built it.
inline std::uintptr_t param_repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    if (!found || !platform::host::memory::plausible_pointer(*found)) return 0;
    return *found;
}

// "[a, b, c]".
inline std::string bracketed(const std::vector<std::uint32_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace kestrune_tessary::checks::detail
