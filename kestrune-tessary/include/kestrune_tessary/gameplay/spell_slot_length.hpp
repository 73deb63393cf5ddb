#pragma once
// One memory slot per spell: every `Magic` row's slot count becomes 1, once per world entry. The
// count changed is checked against what an untouched table of the running host build holds.
//
// Log target: "kestrune_tessary::spell_slot_length".

#include <cstdint>

#include "ks_logic/host/game_version_gate.hpp"

namespace kestrune_tessary::spell_slot_length {

// Multi-slot `Magic` rows of an untouched table: 25 for the 2.6.2 builds and an undetected one,
// 105 for the 2.7 builds.
std::uint32_t expected_multi_slot_rows(const ks_logic::game_version_gate::Detection& build);

void set_enabled(bool on);
// The per-frame step.
void tick();
void clear_latch();

namespace test_support {
bool enabled();
bool latched();
// Forgets that the process has made its first pass.
void reset_first_pass();
}  // namespace test_support

}  // namespace kestrune_tessary::spell_slot_length
