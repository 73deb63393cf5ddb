#pragma once
// Texts and small decisions of the region locks that the goal gate and the tracker use: the
// unlock notice, the goal-approach warning and the capital gate line.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ks_logic::region {

// The folded play-region id of raw id `raw` on map m{area}_{block}.
std::int32_t fold_play_region(std::int32_t raw, std::uint8_t area, std::uint8_t block);

// "Region unlocked: {}", or its walk-in form when the region has no grace to warp to.
std::string unlocked_text(std::string_view region_name, bool walk_in);

// The goal approach, once per visit: in the goal area with required " Lock" items not yet
// received, the first call sets `latch` and returns "{} Region Lock(s) outstanding -- the ending
// will not count yet."; later calls return nothing. Anywhere else, or with nothing outstanding,
// the latch falls.
std::optional<std::string> outstanding_locks_warning(bool in_goal_area, std::span<const std::string> required_items,
                                                     const std::function<bool(std::string_view)>& received,
                                                     bool& latch);

// The capital gate line; nothing for an empty lock name or a requirement of 0.
std::optional<std::string> door_state_name(std::string_view lock_name, bool lock_held, std::uint64_t runes_held,
                                           std::uint64_t runes_required);

}  // namespace ks_logic::region
