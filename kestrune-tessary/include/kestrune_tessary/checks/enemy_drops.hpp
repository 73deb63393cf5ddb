#pragma once
// Enemy drop rolls: the goods that farmable enemy drops pay. Listed slots of ItemLotParam_enemy
// lots get the seed's rolled goods; drop rates stay as they are. Configured once per slot-data
// application; the pass writes on the in-world frames and latches, and the core clears the latch
// at each world entry and twice after it.
//
// Log target: "kestrune_tessary::enemy_drops".

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ks_logic/core/slot_data.hpp"

namespace kestrune_tessary::enemy_drops {

// ItemLotParam_enemy row -> (slot number, rolled goods row) entries.
using EnemyDropRoll = std::unordered_map<std::uint32_t, ks_logic::slot_data::DropPairs>;

// Replaces the table and clears the latch.
void configure(EnemyDropRoll drops);
// The pass: true when done (or nothing to do), false when it must run again.
bool reroll();
void clear_latch();
// The table copied out under its lock, ordered by lot; none before the first configure.
std::optional<std::vector<std::pair<std::uint32_t, ks_logic::slot_data::DropPairs>>> collect_reroll_slots();

namespace test_support {
// The last table handed over; nothing before the first.
std::optional<EnemyDropRoll> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::enemy_drops
