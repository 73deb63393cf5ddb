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
//   GameMan: save slot of the loaded character (u32) at 0xA90; travel byte (1 while a warp or a
//     load runs) at 0xA98.
//   CSSessionManager: the two multiplayer words (u32 each, both 0 outside multiplayer) at 0x0C
//     and 0x10.
//   GameDataMan: play time in milliseconds (u32) at 0xA0.

#include <cstdint>

#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

inline constexpr std::uintptr_t kGameManSaveSlot = 0xA90;
inline constexpr std::uintptr_t kGameDataManPlayTime = 0xA0;
inline constexpr std::uintptr_t kGameManTravel = 0xA98;
inline constexpr std::uintptr_t kSessionWordA = 0x0C;
inline constexpr std::uintptr_t kSessionWordB = 0x10;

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
    void set_travelling(bool travelling);

private:
    SimHost& host_;
    std::uintptr_t game_man_ = 0;
};

// `CSSessionManager`: its two multiplayer words.
class SimSessionManager {
public:
    explicit SimSessionManager(SimHost& host);
    ~SimSessionManager();
    SimSessionManager(const SimSessionManager&) = delete;
    SimSessionManager& operator=(const SimSessionManager&) = delete;

    void set_words(std::uint32_t a, std::uint32_t b);

private:
    SimHost& host_;
    std::uintptr_t manager_ = 0;
};

// The loaded character's play time; nothing happens (and 0 is read) while no character is loaded.
void set_play_time(const SimWorld& world, std::uint32_t ms);
std::uint32_t play_time(const SimWorld& world);

}  // namespace platform::host::sim
