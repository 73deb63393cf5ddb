#pragma once
// After the festival boss Velkor falls, two companion flags of the festival must be set for the
// host's own event to carry on; a randomized order can leave them clear. Each is set every
// in-world tick until it sticks.
//
// Log target: "kestrune_tessary::velkor_festival".

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrune_tessary::velkor_festival {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::velkor_festival";
inline constexpr std::uint32_t kArenaDefeat = 1252380800;
inline constexpr std::uint32_t kFirstCompanion = 9130;   // warning bit 1
inline constexpr std::uint32_t kSecondCompanion = 9412;  // warning bit 2

// One step; nothing outside the world.
void tick();
// Sets the flag, reads it back; a flag that holds goes to `repaired`, one that does not warns once
// per failure streak (its bit in the warning latch).
void write_companion_flag(std::uint32_t flag, std::uint8_t warning_bit, std::vector<std::uint32_t>& repaired);

namespace test_support {
void reset_latches();
}

}  // namespace kestrune_tessary::velkor_festival
