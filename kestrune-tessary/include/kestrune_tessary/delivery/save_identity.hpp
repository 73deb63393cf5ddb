#pragma once
// Which character the player has loaded: the host save slot it came from and its play time. The
// save-state binding, bingo and the overlay use it to tell one character from another.

#include <cstdint>
#include <optional>

namespace kestrune_tessary::reconcile_io {

// `GameMan`: the save slot of the loaded character (u32).
inline constexpr std::uintptr_t kGameManSaveSlot = 0xA90;
// `GameDataMan`: the loaded character's play time in milliseconds (u32).
inline constexpr std::uintptr_t kGameDataManPlayTime = 0xA0;
// The host keeps ten save slots, 0 to 9.
inline constexpr std::uint32_t kHighestSaveSlot = 9;

struct CharacterIdentity {
    std::uint32_t save_slot = 0;  // 0..9
    std::uint32_t play_time_ms = 0;

    bool operator==(const CharacterIdentity&) const = default;
};

// The loaded character, once it is fully in the world: the main player exists, the inventory
// pointer is primed for the current world epoch, and both `GameMan` and `GameDataMan` can be read.
// Nothing otherwise, and nothing for a save slot the host does not have (a half-loaded `GameMan`
// can hold anything).
std::optional<CharacterIdentity> character_identity();

}  // namespace kestrune_tessary::reconcile_io
