#pragma once
// The simulated host's `GameMan` (which save slot the loaded character was loaded from) and the
// play-time clock that `GameDataMan` keeps for that character. Together they tell one character
// from another: a character reloaded from its save keeps its slot and a play time at least as
// long as before, a new character in a used slot starts again near zero.
//
//   sim::SimGameMan game_man(host);
//   world.load_character();
//   game_man.set_save_slot(3);
//   sim::set_play_time(world, 3'600'000);
//
// Records (offsets the client reads):
//   GameMan: save slot of the loaded character (u32) at 0xA90.
//   GameDataMan: play time in milliseconds (u32) at 0xA0.

#include <cstdint>

#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

inline constexpr std::uintptr_t kGameManSaveSlot = 0xA90;
inline constexpr std::uintptr_t kGameDataManPlayTime = 0xA0;

class SimGameMan {
public:
    // Builds `GameMan` and registers it; the save slot starts at 0.
    explicit SimGameMan(SimHost& host);
    ~SimGameMan();
    SimGameMan(const SimGameMan&) = delete;
    SimGameMan& operator=(const SimGameMan&) = delete;

    std::uintptr_t address() const { return game_man_; }
    void set_save_slot(std::uint32_t slot);
    std::uint32_t save_slot() const;

private:
    SimHost& host_;
    std::uintptr_t game_man_ = 0;
};

// The loaded character's play time; nothing happens (and 0 is read) while no character is loaded.
void set_play_time(const SimWorld& world, std::uint32_t ms);
std::uint32_t play_time(const SimWorld& world);

}  // namespace platform::host::sim
