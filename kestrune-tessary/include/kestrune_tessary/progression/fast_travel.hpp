#pragma once
// The fast-travel gate: the host allows fast travel only while the event flag named by
// `FieldArea` is set. When that flag is clear, the gate is pointed at a flag seen set before (a
// known-good flag); no event flag is ever written, because in a boss dungeon the area's own flag
// is the boss's defeat flag.

#include <cstdint>
#include <span>

namespace kestrune_tessary::fast_travel {

// `FieldArea`'s gate flag field (i32; 0 or below: no gate).
inline constexpr std::uintptr_t kGateFlag = 0x28;
inline constexpr std::int32_t kUnseen = static_cast<std::int32_t>(0x80000000u);

// Every core tick while the main player exists; acts on every fifth call.
void tick();
// The slot-data application: while no known-good flag is held, the first non-zero start grace.
void prime(std::span<const std::uint32_t> start_graces);

namespace test_support {
std::int32_t known_good();
void reset_process_state();
}

}  // namespace kestrune_tessary::fast_travel
