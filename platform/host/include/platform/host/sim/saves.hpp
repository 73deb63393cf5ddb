#pragma once
// The simulated game's save slots: each slot keeps its character (where it stands, its hit
// points, play time, inventory and event flags) while the player is at the title menu, so that
// leaving the world and loading another slot is a real character switch, and loading the same
// slot again brings its character back as it was left. Play time runs while the character is in
// the world, on the host's clock.
//
//   sim::SimSaves saves(world, game_man, &flags);
//   saves.enter(0);        // slot 0: a new character the first time
//   saves.leave();         // to the title menu, slot 0 kept
//   saves.enter(1);        // another character

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/inventory.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

class SimSaves {
public:
    struct SavedCharacter {
        SimWorld::Character character;
        std::uint32_t play_time_ms = 0;
        std::vector<InventoryEntry> normal;
        std::vector<InventoryEntry> key;
        EventFlagMan::Snapshot flags;
    };

    // `flags` may be null (a world without event flags keeps none).
    SimSaves(SimWorld& world, SimGameMan& game_man, EventFlagMan* flags = nullptr);

    // Loads the character of `slot` and enters the world with it; a slot never played starts
    // `fresh` with no play time, items or flags. A character already loaded is left first.
    void enter(std::uint32_t slot, SimWorld::Character fresh = {});
    // Back to the title menu; the loaded character is kept in its slot.
    void leave();
    // The game saves: the loaded character, as it stands now, is kept in its slot (it stays loaded).
    void save();
    // Every slot's character as last saved.
    const std::map<std::uint32_t, SavedCharacter>& slots() const { return slots_; }

    std::optional<std::uint32_t> loaded_slot() const { return loaded_; }
    // What a slot keeps; null for a slot never played (or, for the loaded one, as last left).
    const SavedCharacter* saved(std::uint32_t slot) const;
    // Puts a character into a slot, as a save file from elsewhere would (not while it is loaded).
    void put(std::uint32_t slot, SavedCharacter character);

private:
    SimWorld& world_;
    SimGameMan& game_man_;
    EventFlagMan* flags_;
    std::map<std::uint32_t, SavedCharacter> slots_;
    std::optional<std::uint32_t> loaded_;
    ks_base::Clock::Monotonic entered_at_{};
    std::uint32_t play_time_at_entry_ = 0;
};

}  // namespace platform::host::sim
