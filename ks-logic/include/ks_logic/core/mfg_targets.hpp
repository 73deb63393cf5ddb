#pragma once
// Map progression targets: the locations the map markers of the seed's progression point at.
// Checks of one boss carry different event flags; the alias table folds them onto the boss's
// defeat flag so a boss's checks group together, and sweep groups whose checks count as found
// together are replaced by their individual boss checks.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ks_logic::mfg_targets {

using LocationSet = std::unordered_set<std::int64_t>;
using GroupingMap = std::unordered_map<std::uint32_t, std::vector<std::int64_t>>;

struct BossFlagAlias {
    std::uint32_t flag = 0;
    std::uint32_t boss_flag = 0;
};

// The boss flag a flag folds onto: its alias row, else the flag itself when it is a boss flag.
std::optional<std::uint32_t> canonical_boss_flag(std::uint32_t flag);

GroupingMap group_locations_by_boss(const std::unordered_map<std::int64_t, std::uint32_t>& flag_poll,
                                    const LocationSet& slot_locations);
// The same grouping built a location at a time, in any order: each slot location with its
// flag-poll flag added, then the lists put in order once all are in.
void add_to_grouping(GroupingMap& grouping, std::int64_t location, std::uint32_t flag);
void finish_grouping(GroupingMap& grouping);

struct SweepGroupRecord {
    std::vector<std::int64_t> boss_checks;  // the grouping-map list of the group's boss flag
    std::vector<std::int64_t> locations;    // the group's own locations
};

struct ProgressionTargets {
    LocationSet targets;
    std::uint64_t count = 0;  // touched groups without an individual boss check of this slot
};

ProgressionTargets progression_targets(const LocationSet& progression, const LocationSet& slot_locations,
                                       std::span<const SweepGroupRecord> groups);
// The second half of `progression_targets`, for a caller that gathered the progression locations of
// the slot into `out.targets` itself (a share at a time): the sweep groups applied to them.
void apply_sweep_groups(ProgressionTargets& out, const LocationSet& progression, const LocationSet& slot_locations,
                        std::span<const SweepGroupRecord> groups);

std::vector<std::int64_t> filter_present(std::span<const std::int64_t> locations, const LocationSet& set);

}  // namespace ks_logic::mfg_targets
