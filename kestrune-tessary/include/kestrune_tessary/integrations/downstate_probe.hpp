#pragma once
// The opt-in down-state probe: what the host's two down-state SpEffects do to a character's
// maximum HP, and when. It observes the player or the enemy that last hit the player; armed, it
// applies the SpEffects and reads the HP at fixed tick intervals. Everything latches for the
// process once a watch completes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ks_base/clock.hpp"

namespace kestrune_tessary::downstate_probe {

// Once per core tick, on the session's clock.
void tick(const ks_base::Clock& clock);

// Writes one line describing the character: ids, type, team, HP and its SpEffects.
void describe_subject(std::uintptr_t chr, std::string_view label);

// The loaded character with this handle (low word, then high word), walking the main set and the
// world-block sets in the host's order.
std::optional<std::uintptr_t> find_character(std::uintptr_t world_chr_man, std::uint64_t handle);

// The handle as the log shows it: its selector and block id.
std::string handle_text(std::uint64_t handle);
// The host's name of a character type.
std::string chr_type_name(std::int32_t type);

namespace test_support {
// Back to the state of a new process.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::downstate_probe
