#pragma once
// The latch that tells the death detection a death was the client's own doing (a kill it applied),
// so that it is not reported as a natural one.

namespace kestrune_tessary::deathlink {

void raise_kill_latch();
// True once per raise: reads and clears the latch.
bool take_kill_latch();

}  // namespace kestrune_tessary::deathlink
