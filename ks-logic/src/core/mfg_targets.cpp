/*
 * Groups check locations by the boss their flag belongs to, and works out which locations are
 * worth targeting for progression. Flags pass through canonical_boss_flag, so several check flags
 * can land in one boss's list; a grouping can be built in one call, or location by location with
 * add_to_grouping and a closing finish_grouping. For targets, the progression locations in the
 * slot are collected first, and apply_sweep_groups then replaces the members of each sweep group
 * with that group's boss checks.
 */
#include "ks_logic/core/mfg_targets.hpp"

#include <algorithm>
#include <array>

namespace ks_logic::mfg_targets {

namespace {

// Host data: the flags of checks that belong to a boss, folded onto its defeat flag. Only the
// rows the client has confirmed are listed; a flag without a row groups on its own.
constexpr std::array<BossFlagAlias, 9> kAliases{{
    {197, 14000800},
    {60440, 14000850},
    {60450, 1037530800},
    {65000, 1041530800},
    {65060, 1041530800},
    {510010, 10000800},
    {520350, 31170800},
    {1049377100, 1049370800},
    {1052417100, 1052410850},
}};

// canonical_boss_flag searches this table by bisection, so a row out of order would be missed;
// this stops the build instead.
static_assert(std::is_sorted(kAliases.begin(), kAliases.end(),
                             [](const BossFlagAlias& a, const BossFlagAlias& b) { return a.flag < b.flag; }));

}  // namespace


// Flag 60440 gives 14000850 through its row, and 14000850 gives itself because it stands in the
// boss column. A flag in neither column gives nothing, and add_to_grouping then leaves its
// location out.
std::optional<std::uint32_t> canonical_boss_flag(std::uint32_t flag) {
    const auto it = std::lower_bound(kAliases.begin(), kAliases.end(), flag,
                                     [](const BossFlagAlias& row, std::uint32_t f) { return row.flag < f; });
    if (it != kAliases.end() && it->flag == flag) return it->boss_flag;
    if (std::any_of(kAliases.begin(), kAliases.end(), [&](const BossFlagAlias& row) { return row.boss_flag == flag; })) {
        return flag;
    }
    return std::nullopt;
}

GroupingMap group_locations_by_boss(const std::unordered_map<std::int64_t, std::uint32_t>& flag_poll,
                                    const LocationSet& slot_locations) {
    GroupingMap out;
    for (const auto& [location, flag] : flag_poll) {
        if (slot_locations.contains(location)) add_to_grouping(out, location, flag);
    }
    finish_grouping(out);
    return out;
}

void add_to_grouping(GroupingMap& grouping, std::int64_t location, std::uint32_t flag) {
    if (const auto boss = canonical_boss_flag(flag)) grouping[*boss].push_back(location);
}

void finish_grouping(GroupingMap& grouping) {
    for (auto& [boss, list] : grouping) {
        if (list.size() < 2) continue;
        std::sort(list.begin(), list.end());
        // std::unique drops only neighbouring duplicates, so the list has to be sorted first.
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
}

std::vector<std::int64_t> filter_present(std::span<const std::int64_t> locations, const LocationSet& set) {
    std::vector<std::int64_t> out;
    for (const auto id : locations) {
        if (set.contains(id)) out.push_back(id);
    }
    return out;
}

ProgressionTargets progression_targets(const LocationSet& progression, const LocationSet& slot_locations,
                                       std::span<const SweepGroupRecord> groups) {
    ProgressionTargets out;
    for (const auto id : progression) {
        if (slot_locations.contains(id)) out.targets.insert(id);
    }
    apply_sweep_groups(out, progression, slot_locations, groups);
    return out;
}

void apply_sweep_groups(ProgressionTargets& out, const LocationSet& progression, const LocationSet& slot_locations,
                        std::span<const SweepGroupRecord> groups) {
    LocationSet boss_checks;
    for (const auto& group : groups) {
        // Asks the progression set, not out.targets, because an earlier group sharing the location
        // may already have erased it there.
        const bool touched = std::any_of(group.locations.begin(), group.locations.end(), [&](std::int64_t id) {
            return progression.contains(id) && slot_locations.contains(id);
        });
        for (const auto id : group.locations) out.targets.erase(id);
        if (!touched) continue;
        const auto present = filter_present(group.boss_checks, slot_locations);
        // A touched group without a boss check in this slot has no location to show, so it is only
        // counted.
        if (present.empty()) ++out.count;
        boss_checks.insert(present.begin(), present.end());
    }
    // Added after the loop, so a boss check that is also a member of a later group is not erased
    // again.
    out.targets.insert(boss_checks.begin(), boss_checks.end());
}

}  // namespace ks_logic::mfg_targets
