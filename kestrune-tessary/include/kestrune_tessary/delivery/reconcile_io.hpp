#pragma once
// The item reconciler's process-wide refusal latch, as the core reads it. While the reconciler
// refuses the loaded save for this connection, the core reports no checks and grants nothing; the
// latch is released when the player is back at the main menu.
//
// Only the latch itself lives here so far: nothing sets it until the reconciler's session start
// does, so it reads clear.

#include <string_view>

namespace kestrune_tessary::reconcile_io {

// True while the loaded save is refused.
bool refusal_latched();

// The reconciler's own switch of the latch (set when it refuses the save, cleared at the menu).
void set_refusal_latched(bool latched);

// At the title menu: releases a refusal in force. True when one was released, so that the
// reconciler's session start runs again for the next character.
bool release_refusal_at_menu();

// At a change of room: disarms the reconciler when the identity it was armed for belongs to
// another room. The reconciler's store is not built yet, so nothing is armed to disarm.
void disarm_on_room_change(std::string_view room_seed);

}  // namespace kestrune_tessary::reconcile_io
