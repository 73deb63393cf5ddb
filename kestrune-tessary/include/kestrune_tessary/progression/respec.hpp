#pragma once
#include <atomic>

namespace kestrune_tessary::respec {

// Set by the "!respec" command and the settings row; the respec step takes it.
inline std::atomic<bool> RespecRequested{false};
// Set while the respec step watches the host's respec menu: features that change the player's
// state (grants, traps, death link, grace warps) hold their work meanwhile.
inline std::atomic<bool> RespecHold{false};
// Set while a respec runs; the overlay then passes all input to the game.
inline std::atomic<bool> RespecActive{false};

// Advances a requested respec by one frame. Runs on the host's task thread before the session
// lock is taken.
void run();

}  // namespace kestrune_tessary::respec
