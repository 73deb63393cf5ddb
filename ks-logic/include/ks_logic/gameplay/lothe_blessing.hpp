#pragma once
// The expansion blessing the seed drives: the level owed from fragments and the region floor, the
// seed's cap, the clone row's multipliers over the host's active rung, and the toast of a change.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ks_logic::lothe_blessing {

inline constexpr std::int32_t kLevelCeiling = 20;

// The level of `fragments` received fragments.
std::int32_t fragment_level(std::int64_t fragments);
// Mode 1: fragments; 2: the larger of fragments and the floor; 3: the floor; else nothing.
std::optional<std::int32_t> blessing_level(std::uint32_t mode, std::int64_t fragments, std::int32_t floor);
// The level within 0..cap, where a cap outside 1..19 is 20.
std::int32_t clamp_to_cap(std::int32_t level, std::int32_t cap);
// (attack, cut) multipliers of the clone row for the target rung's attack over the active rung's;
// nothing without a clone row or when they would be neutral.
std::optional<std::pair<float, float>> clone_multipliers(float target_attack, float active_attack, bool clone_present);
// The toast of a change from `last` announced (-1: none yet) to `now`.
std::optional<std::string> change_text(std::int32_t last, std::int32_t now);

}  // namespace ks_logic::lothe_blessing
