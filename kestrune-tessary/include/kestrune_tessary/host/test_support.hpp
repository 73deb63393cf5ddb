#pragma once
// For tests only: the detours and the hook's process-wide state are never reset while the game
// runs (the client has no unload path); a test that builds a fresh simulated host puts them back
// to their starting point first.

namespace kestrune_tessary::detour::test_support {

void reset_process_state();

// Leaves the suppressor's lock as a failure inside it would.
void poison_suppressor_lock();

}  // namespace kestrune_tessary::detour::test_support
