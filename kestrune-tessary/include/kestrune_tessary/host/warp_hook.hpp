#pragma once
// The hook on the host's script warp: every warp, from the game's menus or the client, retires the
// inventory pointer before the host carries it out.

#include <cstdint>

namespace kestrune_tessary::warp_hook {

// One attempt per process, whatever happens; later calls return at once.
void install();
bool installed();

// The hook body: (the event manager's parts, the warp argument) -> the host's result.
std::uint64_t on_lua_warp(std::uintptr_t context, std::uintptr_t manager_part, std::uint32_t argument);

}  // namespace kestrune_tessary::warp_hook
