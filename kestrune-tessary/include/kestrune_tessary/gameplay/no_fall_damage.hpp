#pragma once
// No fall damage: the SpEffect row 20010827 gets a fallDamageRate of 0 and is kept on the player.
//
// Log target: "kestrune_tessary::no_fall_damage".

#include <cstdint>

namespace kestrune_tessary::no_fall_damage {

inline constexpr std::uint32_t kSpEffect = 20010827;
inline constexpr std::size_t kFallDamageRate = 220;  // f32

void set_enabled(bool on);
bool enabled();
// The per-frame step.
void tick();
void clear_latch();

namespace test_support {
bool row_written();
}  // namespace test_support

}  // namespace kestrune_tessary::no_fall_damage
