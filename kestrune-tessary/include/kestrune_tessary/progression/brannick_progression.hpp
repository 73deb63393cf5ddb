#pragma once
// After the arena boss Brannick falls, the host's own script expects the Solwood approach flag to
// follow; a randomized order can leave it unset. While the half-done state holds, the flag is set
// every in-world tick until it sticks; the final seal transition stays the host's own event's.
//
// Log target: "kestrune_tessary::brannick_progression".

#include <cstdint>
#include <string_view>

namespace kestrune_tessary::brannick_progression {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::brannick_progression";
inline constexpr std::uint32_t kArenaDefeat = 11000800;
inline constexpr std::uint32_t kApproachFlag = 11000500;
// Owned by the host's event 11002501; never written here.
inline constexpr std::uint32_t kSealTransition = 11000501;

// One step; nothing outside the world.
void tick();

namespace test_support {
void reset_latch();
}

}  // namespace kestrune_tessary::brannick_progression
