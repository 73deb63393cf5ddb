#pragma once
// The item reconciler's process-wide refusal latch, as the core reads it. While the reconciler
// refuses the loaded save for this connection, the core reports no checks and grants nothing; the
// latch is released when the player is back at the main menu.
//
// Only the latch itself lives here so far: nothing sets it until the reconciler's session start
// does, so it reads clear.

namespace kestrune_tessary::reconcile_io {

// True while the loaded save is refused.
bool refusal_latched();

// The reconciler's own switch of the latch (set when it refuses the save, cleared at the menu).
void set_refusal_latched(bool latched);

}  // namespace kestrune_tessary::reconcile_io
