#pragma once
// The trap steps of the overlay frame (render thread, under the core lock): the trap queue's
// fire step, the trap probe's keys (F7 rune thief, F8 no flask), and the trap-feel probe with its
// keys (F9 nightfall, F11 blackout). What fires is shown as a notice and a connection-log line.

#include <cstdint>

namespace kestrune_tessary::core {

class CoreState;

// Presses of this frame, key repeat included.
struct TrapKeys {
    bool f7 = false;
    bool f8 = false;
    bool f9 = false;
    bool f11 = false;
};

void trap_frame_steps(CoreState& state, std::uint64_t now_ms, const TrapKeys& keys);

// Puts the trap, trap-fire and trap-feel steps into the mod overlay frame's slots.
void register_trap_overlay_steps();

}  // namespace kestrune_tessary::core
