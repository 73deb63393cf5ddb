#pragma once
// What the parameter tweaks share: the repository, a walk over every row of a table by its
// row-id index, a bit-field clear, and whether the player carries a SpEffect.

#include <cstdint>
#include <optional>

#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"

namespace kestrune_tessary::tweak_rows {

// The host's parameter repository; 0 while it is not there.
inline std::uintptr_t repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    if (!found || !platform::host::memory::plausible_pointer(*found)) return 0;
    return *found;
}

// Calls fn(row id, row) for every row of the index, in row-id order; returns the rows visited.
template <class Fn>
std::uint32_t for_each_row(const param_guard::RowIdIndex& index, Fn&& fn) {
    std::uint32_t walked = 0;
    for (std::uint32_t k = 0; k < index.count; ++k) {
        const auto e = index.entry(k);
        const auto row = index.file.row_at(e.row_index);
        if (!row) continue;
        fn(e.row_id, *row);
        ++walked;
    }
    return walked;
}

// Clears the bits [low, low + width) of the byte at `offset`.
inline void clear_bits(const param_guard::RowRef& row, std::size_t offset, unsigned low, unsigned width) {
    const auto mask = static_cast<std::uint8_t>(((1u << width) - 1u) << low);
    const auto old = row.get<std::uint8_t>(offset);
    if ((old & mask) != 0) row.set<std::uint8_t>(offset, static_cast<std::uint8_t>(old & ~mask));
}

inline bool player_carries(std::uintptr_t player, std::uint32_t id) {
    bool found = false;
    chr_set::for_each_speffect(player, [&](std::uint32_t s) { found = found || s == id; });
    return found;
}

}  // namespace kestrune_tessary::tweak_rows
