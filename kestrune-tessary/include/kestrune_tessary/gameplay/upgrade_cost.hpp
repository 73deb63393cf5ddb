#pragma once
// Flattened regular upgrade costs: every regular smithing-stone count of `EquipMtrlSetParam` above
// the seed's cap is lowered to it. The pass runs once per configure and again at a world entry,
// whose load may have put the table's own counts back.
//
// Log target: "kestrune_tessary::upgrade_cost".

#include <cstdint>

namespace kestrune_tessary::upgrade_cost {

// The seed's value: the cap is the value clamped to 0..6 (below 1: off); the pass runs again.
void configure(std::int64_t value);
// The per-frame step of the in-world passes.
void flatten_regular_upgrades();
// Makes the next frame walk the table again (a world entry).
void rearm();

namespace test_support {
std::int32_t cap();
// -1 while no pass has finished for the current cap.
std::int32_t applied_cap();
}  // namespace test_support

}  // namespace kestrune_tessary::upgrade_cost
