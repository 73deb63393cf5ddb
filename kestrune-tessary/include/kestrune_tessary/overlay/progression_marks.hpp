#pragma once
// The seed's progression targets: which are done, and one map mark for every unmet piece of each
// pending target, in place of what the general check-state rules said about those flags.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ks_logic/overlay/map_colors.hpp"

namespace kestrune_tessary::core {

using ks_logic::map_colors::MapEntry;

struct RequirementMember {
    std::uint32_t flag = 0;
    std::uint32_t weight = 0;
    std::uint32_t group_key = 0;  // 0: none
    std::string region;
};

struct RequirementGroup {
    std::uint32_t threshold = 0;
    std::vector<RequirementMember> members;
};

struct ProgressionTarget {
    std::uint64_t location = 0;
    bool has_location = false;
    std::uint32_t flag = 0;  // 0: none
    std::optional<std::vector<RequirementGroup>> groups;
    std::string region;
    bool hidden = false;
    bool no_flag_entry = false;
    bool completes_by_location_check = false;
};

// A map marker standing for a sweep flag.
struct SweepMarker {
    std::uint64_t marker_key = 0;
    std::uint32_t flag = 0;
};

using FlagTest = std::function<bool(std::uint32_t)>;

// A marker-keyed entry carries the 64-bit key where kind and id sit (low word first).
MapEntry marker_entry(std::uint64_t key, std::uint32_t value);

// Per key (the group key, or the member's own flag without one) the largest weight of a set
// member; the progress is their sum.
std::uint32_t group_progress(const std::vector<RequirementMember>& members, const FlagTest& flag);
bool group_met(const RequirementGroup& group, const FlagTest& flag);
bool target_done(const ProgressionTarget& target, const std::unordered_set<std::int64_t>& checked,
                 const FlagTest& flag);
// The unset members of all groups whose group key no set member shares.
std::vector<RequirementMember> unmet_members(const std::vector<RequirementGroup>& groups, const FlagTest& flag);

// Replaces the general rules' entries for target flags by the pending targets' marks, then sorts
// by kind and id and merges equal neighbours.
void add_progression_targets(const std::vector<ProgressionTarget>& targets, std::vector<MapEntry>& entries,
                             const std::unordered_set<std::int64_t>& map_scope, const std::set<std::string>& open_regions,
                             const std::vector<SweepMarker>& sweep_markers, const FlagTest& flag);

}  // namespace kestrune_tessary::core
