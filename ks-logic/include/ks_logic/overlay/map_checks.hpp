#pragma once
// Which lots and event flags still hide an unchecked location of the seed, for the map engine's
// filters: bit 1 unchecked, 2 progression target, 4 in logic, 8 a target in logic.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks_logic/overlay/map_colors.hpp"

namespace ks_logic::map_checks {

using map_colors::IdSet;
using map_colors::LotRow;
using map_colors::MapEntry;

inline constexpr std::uint32_t kUnchecked = 1;
inline constexpr std::uint32_t kTarget = 2;
inline constexpr std::uint32_t kInLogic = 4;
inline constexpr std::uint32_t kTargetInLogic = 8;
inline constexpr std::uint32_t kFlagKind = 3;

// Event flag -> the member locations it stands for.
using FlagGroups = std::unordered_map<std::uint32_t, std::vector<std::int64_t>>;

// The bits of one unchecked location.
std::uint32_t location_bits(bool target, bool in_logic);

// One entry per lot whose flag hides an unchecked location, in (lot table, lot row) order.
std::vector<MapEntry> lot_states(const std::unordered_map<std::int64_t, std::uint32_t>& location_flags,
                                 std::span<const LotRow> lots, const IdSet& unchecked, const IdSet& targets,
                                 const IdSet& in_logic);

// One kind-3 entry per group with a member in `members`, sorted by flag. Flags in `skip` are left
// out.
std::vector<MapEntry> flag_group_states(const FlagGroups& groups, const IdSet& members, const IdSet& target_like,
                                        const IdSet& in_logic, const std::unordered_set<std::uint32_t>* skip = nullptr);

}  // namespace ks_logic::map_checks
