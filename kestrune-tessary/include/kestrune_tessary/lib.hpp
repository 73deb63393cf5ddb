#pragma once
// The library's entry point, as the mod loader calls it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ks_logic/host/game_version_gate.hpp"
#include "shared/core.hpp"

namespace kestrune_tessary {

inline constexpr std::uint32_t kProcessDetach = 0;
inline constexpr std::uint32_t kProcessAttach = 1;

// The process ends (it exits, or the game quits and the library is detached): the wakes the last
// frames owe are made, the save writes handed over are given a second at most to land, and the
// log outputs hand what they hold to the system. Once per process; it never holds the end longer.
void at_process_end();

// The warn note logged at start-up for a supported build, or nothing for builds without one.
std::optional<std::string_view> startup_note(ks_logic::game_version_gate::GameVersion version);

// The game-side services the runtime's start-up and per-frame task call.
void install_game_services();

// The session's handle once the start-up worker has registered the per-frame task with it; empty
// before. What holds it may run console commands under its lock, as the overlay does.
shared::CoreHandle session_handle();

}  // namespace kestrune_tessary

// The exported entry point: acts on process attach and on process detach (the process's end), and
// always answers true.
extern "C" bool DllMain(void* module, std::uint32_t reason, void* reserved);
