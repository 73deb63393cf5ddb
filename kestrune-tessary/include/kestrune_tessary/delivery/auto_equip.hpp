#pragma once
// Auto-equip: items queued for the player's hands and the boss-fight hold. Until the module lands
// the queue only collects what is queued (nothing drains it) and the player's fields are read
// directly.

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune_tessary::auto_equip {

// Queues a received (or held) item for equipping.
void on_received(std::uint32_t full_item_id, std::uint8_t talisman_position = 0, bool no_upgrade = false);
// Whether the queue holds a weapon, or anything at all.
bool queue_has_weapon();
bool queue_is_empty();
// Held while the core keeps a weapon in the player's hand for a scripted fight.
void set_boss_fight(bool on);
bool boss_fight();
// A 32-bit field of the player's game data; nothing while `GameDataMan` is absent.
std::optional<std::uint32_t> read_player_field(std::uintptr_t offset);

namespace test_support {
std::vector<std::uint32_t> queued();
// Empties the queue, as a drain that equipped everything would.
void drain();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::auto_equip
