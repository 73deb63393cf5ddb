#pragma once
// A lighter equip load: the spare SpEffect row 20012080 gets the mode's equipWeightChangeRate and
// is kept on the player; once per world entry the player's maximum equip load is measured against
// the value before the effect, and the verdict logged (WORKING, INERT or WRONG MULTIPLIER).
//
// Log target: "kestrune_tessary::no_equip_load".

#include <cstdint>

#include "ks_logic/core/options.hpp"

namespace kestrune_tessary::no_equip_load {

inline constexpr std::uint32_t kSpEffect = 20012080;
inline constexpr std::size_t kEquipWeightChangeRate = 228;  // f32

enum class Mode : std::uint8_t { Off, Light, Medium };

// The seed's parsed mode; a mode this client does not know is warned and off.
void configure(const ks_logic::options::NoEquipLoadMode& mode);
// "light" or "medium" ("off" for off).
const char* mode_name(Mode mode);
// 100 for light, 3 for medium, 1 for off.
float multiplier(Mode mode);

// The per-frame step.
void tick();
// Cleared at every world entry: the row is written and the verdict given again.
void clear_latches();

namespace test_support {
// The mode the last configure stored, and whether the row holds its multiplier.
Mode mode();
bool row_written();
}  // namespace test_support

}  // namespace kestrune_tessary::no_equip_load
