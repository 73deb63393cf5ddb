#pragma once
// The trap steps of the overlay frame (render thread, under the core lock): the trap queue's
// fire step, the trap probe's keys (F7 rune thief, F8 no flask), and the trap-feel probe with its
// keys (F9 nightfall, F11 blackout). What fires is shown as a notice and a connection-log line.

#include <cstdint>
#include <memory>

#include "shared/overlay.hpp"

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

// The overlay part that runs the steps every overlay frame with the frame's key presses.
std::unique_ptr<shared::overlay::ModOverlay> make_trap_overlay(CoreState& state);

}  // namespace kestrune_tessary::core
