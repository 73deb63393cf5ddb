#pragma once
// Which character is loaded and whether its save belongs to this room: the character identity
// read from the host, the save marker's live flag primitives, the refusal record with its banner,
// its release at the main menu and the room-change check.
//
// Lock order: the armed reconciler, then the refusal record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_logic/delivery/save_identity.hpp"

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

// The two host reads on their own: nothing while the singleton cannot be read.
std::optional<std::uint32_t> read_save_slot();
std::optional<std::uint32_t> read_play_time();

// The host's event flags as the band operations take them.
ks_logic::save_identity::FlagPrimitives live_flags();

using ks_logic::save_identity::SaveFileInfo;
using ks_logic::save_identity::SaveIdentityError;

// Replaces any earlier refusal, then sets the refused flag (set even when the record's lock is
// poisoned).
void record_refusal(SaveIdentityError kind, std::optional<SaveFileInfo> file = std::nullopt);

// The banner for the refusal in force; nothing without one.
std::optional<std::string> refusal_banner();

// At every world exit. Releases a `WrongSaveAtConnect` refusal while nothing is armed, and an
// armed, unrefused reconciler (after its last persist), so that session start runs again for
// the next character; true then. A `RoomChangedMidSession` refusal holds until restart.
bool clear_refusal_if_rearmable();

// The core saw the room's seed change: the armed reconciler, if its identity no longer matches,
// is refused with `RoomChangedMidSession` and logs its DISARMED line.
void disarm_on_room_change(std::string_view room_seed);

// The save-state files of a folder, by the names that parse (listing order); empty when the
// folder cannot be listed.
std::vector<SaveFileInfo> scan_save_files(const std::filesystem::path& directory);

}  // namespace kestrune_tessary::reconcile_io
