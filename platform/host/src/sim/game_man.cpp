/*
 * Publishes small arena records under the singleton names of the game and session managers and
 * lets a caller set the words in them. Constructors allocate and register, and destructors
 * withdraw the name. Play time lives in a record reached through the world, so its two functions
 * check that the record exists.
 */
#include "platform/host/sim/game_man.hpp"

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace mem = platform::host::memory;

namespace {
constexpr std::size_t kGameManSize = 0xB00;
}

// Allocates through the parameter, not host_, so the order in which the members are initialised
// doesn't matter.
SimGameMan::SimGameMan(SimHost& host) : host_(host), game_man_(host.arena().allocate(kGameManSize)) {
    host_.set_singleton("GameMan", game_man_);
}

// The record stays in the arena until the sim goes, like every other host record.
SimGameMan::~SimGameMan() { host_.remove_singleton("GameMan"); }

void SimGameMan::set_save_slot(std::uint32_t slot) { mem::write<std::uint32_t>(game_man_ + kGameManSaveSlot, slot); }

std::uint32_t SimGameMan::save_slot() const { return mem::read<std::uint32_t>(game_man_ + kGameManSaveSlot); }

void SimGameMan::set_travelling(bool travelling) {
    mem::write<std::uint8_t>(game_man_ + kGameManTravel, travelling ? 1 : 0);
}

SimSessionManager::SimSessionManager(SimHost& host) : host_(host), manager_(host.arena().allocate(0x40)) {
    host_.set_singleton("CSSessionManager", manager_);
}

SimSessionManager::~SimSessionManager() { host_.remove_singleton("CSSessionManager"); }

void SimSessionManager::set_words(std::uint32_t a, std::uint32_t b) {
    mem::write<std::uint32_t>(manager_ + kSessionWordA, a);
    mem::write<std::uint32_t>(manager_ + kSessionWordB, b);
}

// Without a game data record the write is dropped, and play_time reports 0.
void set_play_time(const SimWorld& world, std::uint32_t ms) {
    if (world.game_data_man() == 0) return;
    mem::write<std::uint32_t>(world.game_data_man() + kGameDataManPlayTime, ms);
}

std::uint32_t play_time(const SimWorld& world) {
    if (world.game_data_man() == 0) return 0;
    return mem::read<std::uint32_t>(world.game_data_man() + kGameDataManPlayTime);
}

}  // namespace platform::host::sim
