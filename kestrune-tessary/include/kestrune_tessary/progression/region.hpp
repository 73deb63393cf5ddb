#pragma once
// Region locks, the capital reconciler, and the goal gate with the goal approach. The lock
// configuration's reading and enforcement come with the region locks; the goal gate reads the
// parts of the configuration it needs.
//
// Log target: "kestrune_tessary::region".

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ks_logic/progression/goal_gate.hpp"

namespace kestrune_tessary::region {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::region";

// Play-region ids (folded) that belong to a sealed region, with that region's open flag.
struct AreaLockRange {
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    std::uint32_t flag = 0;

    bool operator==(const AreaLockRange&) const = default;
};

// The seed's region-lock configuration: the parts the goal gate and the unlock notices read.
struct RegionLockConfig {
    std::unordered_map<std::string, std::uint32_t> region_open_flags;  // lock name -> open flag
    std::vector<AreaLockRange> area_lock_ranges;
    std::uint64_t great_runes_required = 0;
    std::unordered_map<std::string, std::vector<std::uint32_t>> lock_reveal_flags;
    std::unordered_map<std::string, std::vector<std::uint32_t>> region_graces;
};

// Called by the warp hook after each warp request: writes the capital flags the destination needs.
void capital_warp_intercept(std::uint32_t warp_argument);

// ---------------------------------------------------------------------------------------------
// Goal gate and goal approach

using ks_logic::goal_gate::GoalUnlockPolicy;

// The policy of the applied slot data (its line is logged with the other switches); clears the
// regions-seen and logged marks.
void set_goal_unlock_policy(GoalUnlockPolicy policy);
GoalUnlockPolicy goal_unlock_policy();

// Once per slot-data application: the goal region's open flag (when `found`), its lock name and
// whether the gate fails open without one.
void configure_goal_approach(bool found, std::uint32_t open_flag, std::optional<std::string> lock_name,
                             bool fail_open);

// Every frame while goal conditions exist. `regions_not_completed` is given under
// regions_completed only. Returns the notice for the connection log.
std::optional<std::string> goal_gate_tick(const RegionLockConfig& config, std::span<const std::string> required_items,
                                          std::span<const std::string> great_rune_items,
                                          std::uint64_t great_runes_required,
                                          const ks_logic::goal_gate::ReceivedTest& received,
                                          const std::optional<std::vector<std::string>>& regions_not_completed);

// The last status line; nothing when empty.
std::optional<std::string> goal_gate_status_text();
// The goal region's name: the lock name without " Lock"; nothing when there is none.
std::optional<std::string> goal_region_name();

// Tells the player once per visit of the goal area while required locks are missing.
std::optional<std::string> goal_approach_tick(const RegionLockConfig& config,
                                              std::span<const std::string> required_items,
                                              const ks_logic::goal_gate::ReceivedTest& received);

// A new load into the world: the gate writes, reads back and announces again.
void rearm_goal_gate();

namespace test_support {
// Runs `observer` inside every capital_warp_intercept call (empty: none).
void observe_capital_warp_intercept(std::function<void(std::uint32_t)> observer);
// Back to an unconfigured gate.
void reset_goal_gate();
}  // namespace test_support

}  // namespace kestrune_tessary::region
