#pragma once
// The goal gate's decisions: what is still outstanding before the goal region opens (R), which
// flags open it, and the texts it shows and logs. The host side (kestrune_tessary::region) reads
// and writes the flags and keeps the marks.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ks_logic::goal_gate {

enum class GoalUnlockPolicy : std::uint8_t { items_held, regions_completed };

std::string_view policy_name(GoalUnlockPolicy policy);

inline constexpr std::string_view kUnresolvedText =
    "the goal region's lock item did not resolve, and it is not in the pool -- withholding it would make the seed "
    "unwinnable";

// R: met, unresolved (no goal lock name), or the outstanding texts sorted by bytes, no repeats.
struct Outstanding {
    enum class Kind : std::uint8_t { met, unresolved, list };
    Kind kind = Kind::met;
    std::vector<std::string> items;

    bool operator==(const Outstanding&) const = default;
};

// Whether an item name has been received.
using ReceivedTest = std::function<bool(std::string_view)>;

struct GoalItems {
    std::span<const std::string> required_items;
    std::span<const std::string> great_rune_items;
    std::uint64_t great_runes_required = 0;
};

// "Great Runes ({held}/{required})".
std::string great_rune_text(std::uint64_t held, std::uint64_t required);

// Under items_held (or without a region list): the goal's own lock never counts as outstanding.
Outstanding outstanding_items_held(std::string_view goal_lock, const GoalItems& goal, const ReceivedTest& received);
// Under regions_completed: the regions not yet completed, plus the great-rune text when short.
Outstanding outstanding_regions_completed(std::vector<std::string> regions_not_completed, const GoalItems& goal,
                                          const ReceivedTest& received);

// The lock name without " Lock" when it ends so and is longer than that; otherwise `fallback`.
std::string region_of_lock(std::string_view lock_name, std::string_view fallback);

// The status line for the overlay. A gate whose requirements are met says the region is open only
// once its flags read back set (`opened`).
std::string status_line(std::string_view lock_name, const Outstanding& r, bool opened = true);
// "goal-gate: {} goal item(s) outstanding, {} stays shut -- {}".
std::string outstanding_log_line(std::string_view lock_name, const Outstanding& r);
// "goal-gate: CONVERGED -- ..." for `count` flags.
std::string converged_log_line(std::size_t count, std::string_view lock_name, bool unresolved);
// "Region unlocked: {}" for the goal region.
std::string announce_text(std::string_view lock_name);

struct GateTables {
    const std::unordered_map<std::string, std::uint32_t>* region_open_flags = nullptr;
    const std::unordered_map<std::string, std::vector<std::uint32_t>>* lock_reveal_flags = nullptr;
    const std::unordered_map<std::string, std::vector<std::uint32_t>>* region_graces = nullptr;
};

// With the goal open flag set: it, the lock's reveal flags and its graces. Without (fail-open):
// every advertised open, reveal and grace flag. Zeros dropped, ascending, no repeats.
std::vector<std::uint32_t> flags_to_open(std::uint32_t goal_open_flag, std::string_view lock_name,
                                         const GateTables& tables);

}  // namespace ks_logic::goal_gate
