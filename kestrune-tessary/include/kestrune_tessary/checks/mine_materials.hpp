#pragma once
// Mine material rolls: slot 1 of repeatable ItemLotParam_map lots gets the seed's rolled goods;
// quantity, flags and respawn stay as they are. Configured on every slot-data application; the
// pass writes on the in-world frames and latches, and each world entry clears the latch.
//
// Log target: "kestrune_tessary::mine_materials".

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune_tessary::mine_materials {

// ItemLotParam_map row -> rolled goods row.
using MineMaterialRoll = std::unordered_map<std::uint32_t, std::uint32_t>;

// Replaces the table and clears the latch.
void configure(MineMaterialRoll rolls);
// The pass: true when done (or nothing to do), false when it must run again.
bool reroll();
void clear_latch();

namespace test_support {
// The last table handed over; nothing before the first.
std::optional<MineMaterialRoll> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::mine_materials
