#pragma once
// No weapon or spell requirements: the attribute-requirement bytes of every weapon and spell row
// are zeroed, once per world entry.
//
// Log target: "kestrune_tessary::no_weapon_reqs".

namespace kestrune_tessary::no_weapon_reqs {

void set_enabled(bool on);
// The per-frame step.
void apply();
void clear_latch();

namespace test_support {
bool enabled();
bool latched();
}  // namespace test_support

}  // namespace kestrune_tessary::no_weapon_reqs
