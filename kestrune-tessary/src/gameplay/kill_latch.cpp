/*
 * Keeps a one-shot mark for a kill; taking it clears it, and repeated raises count once.
 */
#include "kestrune_tessary/gameplay/kill_latch.hpp"

#include <atomic>

namespace kestrune_tessary::deathlink {

namespace {
std::atomic<bool> g_kill_latch{false};
}

void raise_kill_latch() { g_kill_latch.store(true); }
bool take_kill_latch() { return g_kill_latch.exchange(false); }

}  // namespace kestrune_tessary::deathlink
