#pragma once
// The trap steps of the overlay frame (render thread, under the core lock): the trap queue's
// fire step, the trap probe's keys (F7 rune thief, F8 no flask), and the trap-feel probe with its
// keys (F9 nightfall, F11 blackout). The overlay frame decides which keys count and shows what
// fires as a notice and a connection-log line.

namespace kestrune_tessary::core {

// Puts the trap, trap-fire and trap-feel steps into the mod overlay frame's slots.
void register_trap_overlay_steps();

}  // namespace kestrune_tessary::core
