#pragma once
// Auto-equip: the seed's switch and the player's session switch ("!autoequip"), items queued for
// the player's hands and the boss-fight hold. The queue collects what is handed to it; the drain
// through the equipment commit, spell placement and the one-left-slot policy are not in this
// build (the starting loadout reports not settled).
//
// Log target: "kestrune_tessary::auto_equip".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_tessary::auto_equip {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::auto_equip";
inline constexpr std::uint64_t kPacingMs = 500;

// At every connect, with the seed's "auto_equip" option.
void on_connect(bool seed_enabled);
// The seed enables it and the player has not switched it off for this session.
bool effective();
// The mode line, as the connect and the console command show it.
std::string mode_text();
// "!autoequip" with its argument.
std::string console_command(std::optional<std::string_view> argument);
// The one-left-slot policy of a new character; true once settled.
bool starting_loadout();

// A talisman's or tear's place in the received stream.
struct StreamPosition {
    std::uint8_t position = 0;
    std::uint8_t count = 0;
};

// Queues a granted (or already held) item for equipping.
void on_received(std::uint32_t full_item_id, std::optional<StreamPosition> position = std::nullopt,
                 bool no_upgrade = false);
// Whether the queue holds a weapon, or anything at all.
bool queue_has_weapon();
bool queue_is_empty();
// Held while the core keeps a weapon in the player's hand for a scripted fight.
void set_boss_fight(bool on);
bool boss_fight();
// A 32-bit field of the player's game data; nothing while `GameDataMan` is absent.
std::optional<std::uint32_t> read_player_field(std::uintptr_t offset);

namespace test_support {
// The ids handed over and not yet drained, in order.
std::vector<std::uint32_t> received();
// Empties the queue, as a drain that equipped everything would.
void drain();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
