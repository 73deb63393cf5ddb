/*
 * Merges the state of unchecked locations into bit masks for map entries. lot_states goes from
 * location to flag to lot, while flag_group_states makes one entry per flag from a group of
 * members. In both, bits are combined with OR, so an entry shows what holds for at least one of
 * its locations.
 */
#include "ks_logic/overlay/map_checks.hpp"

#include <algorithm>

namespace ks_logic::map_checks {

std::uint32_t location_bits(bool target, bool in_logic) {
    std::uint32_t bits = kUnchecked;
    if (target) bits |= kTarget;
    if (in_logic) bits |= kInLogic;
    // Needs its own bit because masks are merged later: a target out of logic and a non-target in
    // logic together set kTarget and kInLogic, yet no single location is both.
    if (target && in_logic) bits |= kTargetInLogic;
    return bits;
}

std::vector<MapEntry> lot_states(const std::unordered_map<std::int64_t, std::uint32_t>& location_flags,
                                 std::span<const LotRow> lots, const IdSet& unchecked, const IdSet& targets,
                                 const IdSet& in_logic) {
    std::unordered_map<std::uint32_t, std::uint32_t> flag_bits;
    for (const auto& [location, flag] : location_flags) {
        if (flag == 0 || !unchecked.contains(location)) continue;
        // Several locations may share a flag, and their bits add up here.
        flag_bits[flag] |= location_bits(targets.contains(location), in_logic.contains(location));
    }
    std::vector<MapEntry> out;
    if (flag_bits.empty()) return out;
    for (const LotRow& row : lots) {
        auto bits = flag_bits.find(row.flag);
        if (row.flag == 0 || bits == flag_bits.end()) continue;
        // Rows of one lot are consecutive, so a repeat is always the last entry.
        if (!out.empty() && out.back().kind == row.lot_table && out.back().id == row.lot_row) {
            out.back().value |= bits->second;
        } else {
            out.push_back(MapEntry{row.lot_table, row.lot_row, bits->second});
        }
    }
    return out;
}

std::vector<MapEntry> flag_group_states(const FlagGroups& groups, const IdSet& members, const IdSet& target_like,
                                        const IdSet& in_logic, const std::unordered_set<std::uint32_t>* skip) {
    std::vector<MapEntry> out;
    for (const auto& [flag, group] : groups) {
        if (flag == 0 || (skip && skip->contains(flag))) continue;
        // Every counted member sets at least bit 1, so 0 at the end means no member counted and
        // the flag gets no entry.
        std::uint32_t bits = 0;
        for (std::int64_t member : group) {
            if (!members.contains(member)) continue;
            const bool target = target_like.contains(member);
            const bool logic = in_logic.contains(member);
            // The value 8 appears only when one member is both target and in logic. Two members
            // giving 3 and 5 merge to 7, not 15.
            bits |= target && logic ? 15u : target ? 3u : logic ? 5u : 1u;
        }
        if (bits != 0) out.push_back(MapEntry{kFlagKind, flag, bits});
    }
    // Sorting by flag makes the result independent of the order in which groups are walked.
    std::sort(out.begin(), out.end(), [](const MapEntry& a, const MapEntry& b) { return a.id < b.id; });
    return out;
}

}  // namespace ks_logic::map_checks
