#pragma once
#include <atomic>

namespace kestrune_tessary::respec {

// Set while a respec runs; the overlay then passes all input to the game.
inline std::atomic<bool> RespecActive{false};

// Advances a requested respec by one frame. Runs on the host's task thread before the session
// lock is taken.
void run();

}  // namespace kestrune_tessary::respec
