#pragma once
// Game-access operations on the host's singletons, and the registration of the client's per-frame
// task with the host's task system.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kestrune_tessary/host/weapons.hpp"
#include "shared/core.hpp"

namespace kestrune_tessary::game {

// Offsets into host records.
inline constexpr std::uintptr_t kWorldChrManMainPlayer = 0x1E508;
inline constexpr std::uintptr_t kPlayerModuleHolder = 0x190;  // its first field: the data module
inline constexpr std::uintptr_t kDataModuleHp = 0x138;
inline constexpr std::uintptr_t kPlayerPlayRegion = 0x6E8;
inline constexpr std::uintptr_t kGameDataManPlayerData = 0x08;
inline constexpr std::uintptr_t kGameDataManBossWord = 0xCC;
inline constexpr std::uintptr_t kPlayerDataRunes = 0x6C;
inline constexpr std::uintptr_t kPlayerDataBlessingLevel = 0xFC;
inline constexpr std::uintptr_t kPlayerDataMaxEquipLoad = 0x118;  // f32
inline constexpr std::uintptr_t kMenuManCursorByte = 0x1A;
inline constexpr std::uintptr_t kMouseManCursorByte = 0x03;

// `CSFade`: its nine fade plates, each behind a pointer; per plate the start and target opacity and
// the two fade durations (f32, seconds).
inline constexpr std::uintptr_t kFadePlates = 0x10;
inline constexpr std::size_t kFadePlateCount = 9;
inline constexpr std::uintptr_t kPlateStartOpacity = 0x20;
inline constexpr std::uintptr_t kPlateTargetOpacity = 0x24;
inline constexpr std::uintptr_t kPlateFadeIn = 0x28;
inline constexpr std::uintptr_t kPlateFadeOut = 0x2C;
// `WorldAreaTime`: requested hour, minute and second (u32 each).
inline constexpr std::uintptr_t kAreaTimeRequested = 0x28;

// The event flag the game sets when the player dies.
inline constexpr std::uint32_t kPlayerDeathFlag = 76996;

// The game as the host-independent rules see it. The object carries no state: every operation
// looks the host's singletons up again, so it follows characters as they load and unload. Tests
// of those rules derive from it to stand in for the game.
class GameAccess {
public:
    virtual ~GameAccess() = default;

    virtual bool get_event_flag(std::uint32_t flag) const;
    // A flag write; true when the manager took it (read the flag back to learn whether it landed).
    virtual bool set_event_flag(std::uint32_t flag, bool value) const;
    virtual bool player_present() const;
    virtual std::optional<std::uint32_t> play_region_id() const;
    // False only when the game was not ready for the grant (try again later).
    virtual bool grant_item(std::uint32_t full_item_id, std::uint32_t quantity) const;
    virtual std::optional<std::int32_t> player_hp() const;
    virtual bool player_dead() const;
    // Drops a living player's hit points to 0; false when there was no one left to kill.
    virtual bool kill_player() const;
    virtual param_guard::WeaponTrack weapon_track_and_cap(std::uint32_t weapon_base_id) const;
    // The level the automatic upgrade aims at for the regular (false) or somber (true) track.
    virtual std::optional<std::uint32_t> blessing_level_cap(bool somber) const;
    virtual std::optional<std::uint8_t> blessing_level() const;
    // Writes the expansion blessing level clamped to 0..20.
    virtual void set_blessing_level(std::int32_t level) const;
};

// The main player's character record, or 0 when no character is in the world.
std::uintptr_t main_player();
// The player's game data (through `GameDataMan`), or 0 when `GameDataMan` is absent.
std::uintptr_t player_game_data();

// The main player's play region id.
std::optional<std::uint32_t> play_region_id();

// Not zero while a boss fight is running; nothing while `GameDataMan` is absent.
std::optional<std::uint32_t> game_data_word_cc();

// The player's maximum equip load; nothing while the player game data is absent.
std::optional<float> max_equip_load();

// Lets the game show its mouse cursor while the overlay holds the input.
void set_overlay_cursor();

// True when `WorldChrMan` exists and its main player pointer is not null.
bool player_present();

// The pause before the next lookup attempt: the smaller of 50 ms and what is left to the 30 s
// deadline, or nothing once the deadline has been reached.
std::optional<std::chrono::nanoseconds> retry_wait(std::chrono::nanoseconds elapsed);

// The fatal-error text of a registration that gave up.
std::string tasks_not_registered_text(std::uint64_t attempts, double seconds, std::string_view last_error);

// Looks `CSTask` up (retrying for up to 30 s) and registers the per-frame task holding `handle`
// in task group 0. On failure the handle is released and the error is the text above.
std::expected<void, std::string> register_frame_task(shared::CoreHandle handle);

}  // namespace kestrune_tessary::game
