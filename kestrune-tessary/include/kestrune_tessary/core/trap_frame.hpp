#pragma once
// The trap steps of the overlay frame (render thread, under the core lock): the trap queue's
// fire step, the trap probe's keys (F7 rune thief, F8 no flask), and the trap-feel probe with its
// keys (F9 nightfall, F11 blackout). What fires is shown as a notice and a connection-log line.

#include <cstdint>

#include "ks_logic/overlay/toast.hpp"
#include "shared/core_driver.hpp"

namespace kestrune_tessary::core {

// Presses of this frame, key repeat included.
struct TrapKeys {
    bool f7 = false;
    bool f8 = false;
    bool f9 = false;
    bool f11 = false;
};

// What fires goes to the connection log of `driver` and to `toasts`.
void trap_frame_steps(shared::core::ConnectionDriver& driver, ks_logic::toast::ToastQueue& toasts,
                      std::uint64_t now_ms, const TrapKeys& keys);

// Puts the trap, trap-fire and trap-feel steps into the mod overlay frame's slots.
void register_trap_overlay_steps();

}  // namespace kestrune_tessary::core
