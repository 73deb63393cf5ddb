/*
 * Turns unfinished progression targets into entries of the map's list. Groups or a target's own
 * flag are tested through the caller's FlagTest, unmet requirements become marks, and a mark
 * yields a flag entry, sweep marker entries or both. Flag entries the targets mention and old
 * target bits are cleared before new ones are added. The final sort and merge leaves one entry per
 * kind and id.
 */
#include "kestrune_tessary/overlay/progression_marks.hpp"

#include <algorithm>
#include <map>

#include "ks_logic/overlay/map_checks.hpp"

namespace kestrune_tessary::core {

namespace mc = ks_logic::map_checks;

// The low half of the key is the kind and the high half the id: 0x0000000700000002 gives kind 2,
// id 7.
MapEntry marker_entry(std::uint64_t key, std::uint32_t value) {
    return MapEntry{static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32), value};
}

std::uint32_t group_progress(const std::vector<RequirementMember>& members, const FlagTest& flag) {
    std::map<std::uint32_t, std::uint32_t> best;
    for (const auto& m : members) {
        if (!flag(m.flag)) continue;
        // Members sharing a nonzero group_key count once, at their largest weight; a keyless
        // member stands under its own flag. Set members of key 9 weighing 2 and 3, plus a keyless
        // one weighing 1, give 4.
        auto& w = best[m.group_key != 0 ? m.group_key : m.flag];
        w = std::max(w, m.weight);
    }
    std::uint32_t sum = 0;
    for (const auto& [key, weight] : best) sum += weight;
    return sum;
}

bool group_met(const RequirementGroup& group, const FlagTest& flag) {
    return group_progress(group.members, flag) >= group.threshold;
}

bool target_done(const ProgressionTarget& t, const std::unordered_set<std::int64_t>& checked, const FlagTest& flag) {
    const bool location_checked = t.has_location && checked.contains(static_cast<std::int64_t>(t.location));
    if (location_checked) return true;
    // Groups outrank the target's own flag, and an empty group list counts as done.
    if (t.groups) return std::all_of(t.groups->begin(), t.groups->end(), [&](const auto& g) { return group_met(g, flag); });
    if (t.completes_by_location_check) return location_checked;
    return t.flag != 0 && flag(t.flag);
}

std::vector<RequirementMember> unmet_members(const std::vector<RequirementGroup>& groups, const FlagTest& flag) {
    // Keys are gathered over all groups before any member is listed, so one set member also covers
    // its alternatives in other groups.
    std::unordered_set<std::uint32_t> keys_met;
    for (const auto& g : groups) {
        for (const auto& m : g.members) {
            if (m.group_key != 0 && flag(m.flag)) keys_met.insert(m.group_key);
        }
    }
    std::vector<RequirementMember> out;
    for (const auto& g : groups) {
        for (const auto& m : g.members) {
            if (!flag(m.flag) && !(m.group_key != 0 && keys_met.contains(m.group_key))) out.push_back(m);
        }
    }
    return out;
}

void add_progression_targets(const std::vector<ProgressionTarget>& targets, std::vector<MapEntry>& entries,
                             const std::unordered_set<std::int64_t>& map_scope, const std::set<std::string>& open_regions,
                             const std::vector<SweepMarker>& sweep_markers, const FlagTest& flag) {
    std::unordered_set<std::uint32_t> target_flags;
    for (const auto& t : targets) {
        if (t.flag != 0) target_flags.insert(t.flag);
        if (t.groups) {
            for (const auto& g : *t.groups) {
                for (const auto& m : g.members) target_flags.insert(m.flag);
            }
        }
    }
    std::erase_if(entries, [&](const MapEntry& e) { return e.kind == mc::kFlagKind && target_flags.contains(e.id); });
    for (auto& e : entries) e.value &= ~(mc::kTarget | mc::kTargetInLogic);

    // The map knows no checked locations: a target is done here by its groups or its own flag.
    // Those that complete by a location check are left to the lot states.
    static const std::unordered_set<std::int64_t> kNoneChecked;
    for (const auto& t : targets) {
        if (t.hidden || t.completes_by_location_check) continue;
        if (t.has_location && t.flag == 0 && !t.groups) continue;
        // A target without a location skips this test and is marked whatever the scope.
        if (t.has_location && !map_scope.contains(static_cast<std::int64_t>(t.location))) continue;
        if (target_done(t, kNoneChecked, flag)) continue;
        std::vector<RequirementMember> marks;
        // One keyed member in any group, met or not, suppresses the flag entries of the whole
        // target; its sweep markers are still added.
        bool keyed = false;
        if (t.groups) {
            marks = unmet_members(*t.groups, flag);
            for (const auto& g : *t.groups) {
                keyed = keyed || std::any_of(g.members.begin(), g.members.end(),
                                             [](const auto& m) { return m.group_key != 0; });
            }
        } else {
            marks.push_back(RequirementMember{t.flag, 0, 0, t.region});
        }
        for (const auto& mark : marks) {
            // The region is the mark's own, so members of one target can get different values.
            const std::uint32_t value = open_regions.contains(mark.region) ? 15u : 3u;
            if (!t.no_flag_entry && !keyed && mark.flag != 0) entries.push_back(MapEntry{mc::kFlagKind, mark.flag, value});
            if (mark.flag == 0) continue;
            for (const auto& marker : sweep_markers) {
                if (marker.flag == mark.flag) entries.push_back(marker_entry(marker.marker_key, value));
            }
        }
    }

    // The merge below compares an entry with the last one kept, so equal kind and id must be
    // neighbours. Values 3 and 15 for one id join to 15.
    std::stable_sort(entries.begin(), entries.end(), [](const MapEntry& a, const MapEntry& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
    });
    std::vector<MapEntry> merged;
    merged.reserve(entries.size());
    for (const auto& e : entries) {
        if (!merged.empty() && merged.back().kind == e.kind && merged.back().id == e.id) {
            merged.back().value |= e.value;
        } else {
            merged.push_back(e);
        }
    }
    entries = std::move(merged);
}

}  // namespace kestrune_tessary::core
