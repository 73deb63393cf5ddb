#pragma once
// Auto-equip: items queued for the player's hands and the boss-fight hold. Until the module lands
// the queue only collects what is handed to it (nothing drains it or equips anything) and the
// player's fields are read directly.

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune_tessary::auto_equip {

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
