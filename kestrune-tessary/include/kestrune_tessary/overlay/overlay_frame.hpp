#pragma once
// The mod's share of every overlay frame, on the render thread with the session locked: pending
// notices become toasts and log lines, F6 toggles the tracker, the diagnostic key probes fire, the
// features whose per-frame step runs with the overlay advance, and the toasts are drawn last.
//
// Feature modules take part through fixed slots that the frame runs in its own order, whatever
// the order in which the modules register; an empty slot does nothing, so a step keeps its place
// before its module is built.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune_tessary/core/core.hpp"
#include "ks_logic/overlay/toast.hpp"

namespace platform::gfx {
class Frame;
}

namespace kestrune_tessary::core {

// The feature steps of the frame, in the order it runs them (the frame's own steps sit between).
enum class OverlaySlot : std::uint8_t {
    respec_notice,     // respec::take_pending_notice; a text is shown as a notice
    map_connection,    // the map-pin recorder's and follower's connection transitions
    map_withdraw,      // withdraws the map publications; only while not connected
    pin_recording,     // map_engine::pin_recording; a text goes to the connection log only
    pin_following,     // the map-pin follower; only while connected
    traps,             // traps::tick; a text is shown as a notice
    ability_lock,      // ability_lock::tick
    trap_fire,         // traps::rune_thief with `kind` (0 rune thief, 1 no flask); a text is a notice
    trap_feel,         // trap_feel_probe::tick
    trap_feel_effect,  // trap_feel_probe::apply_effect with `kind` (0 nightfall, 2 blackout); a notice
    map_switches,      // the tracker's map switches against the values last applied
    hint_scan,         // hints and hint requests in the connection log; only while connected
    map_colors,        // map colour publishing when due
    check_states,      // check-state publishing when due
    lock_hints,        // the lock-hint statistics (at most every 250 ms) and their notices
    tracker_window,    // draw_tracker_window; only while the tracker is open
    count
};

// What a slot is handed besides the session.
struct OverlayStepInput {
    std::uint64_t now = 0;       // milliseconds since the session started
    bool connected = false;      // the driver's client is connected
    bool input_free = false;     // tracker closed and the user interface wants neither mouse nor keys
    std::uint8_t kind = 0;       // trap_fire and trap_feel_effect
    platform::gfx::Frame* frame = nullptr;
};

using OverlaySlotFn = std::function<std::optional<std::string>(CoreState&, const OverlayStepInput&)>;

// Puts `fn` in a slot (an empty function empties it). The registry's lock is held while a slot
// runs: a slot must not register.
void register_overlay_step(OverlaySlot slot, OverlaySlotFn fn);
// Empties every slot (test support).
void clear_overlay_steps();
// Whether a slot holds a function.
bool overlay_step_filled(OverlaySlot slot);

// The process's keys and switches the frame asks about (the user interface's key-pressed query
// with key repeat, the probe switches and the companion library's presence by default).
struct OverlayFrameServices {
    std::function<bool(int key)> key_pressed;
    std::function<bool()> traps_probe;      // KS_TRAP_PROBE / "traps"
    std::function<bool()> trap_feel_probe;  // KS_TRAP_FEEL_PROBE / "trap_feel", on by default
    std::function<bool()> companion_loaded; // ks_tobbin.dll; a failed lookup is "not loaded"
};
OverlayFrameServices& overlay_frame_services();
void reset_overlay_frame_services();

inline constexpr std::string_view kToastsWindow = "###ty-toasts";
inline constexpr std::string_view kCompanionLibrary = "ks_tobbin.dll";

// A due time `delay` after `now`, stopping at the largest value instead of wrapping.
constexpr std::uint64_t due_after(std::uint64_t now, std::uint64_t delay) {
    return now > UINT64_MAX - delay ? UINT64_MAX : now + delay;
}

// Pushes the text as a toast (an equal one only restarts its time) and appends it to the
// connection log as a plain line.
void show_notice(CoreState& state, std::string text);

// The whole frame part.
void render_overlay(CoreState& state, platform::gfx::Frame& frame);

// The toasts window at (24, display height - 160): one literal row per toast, oldest first, in
// amber at its fade alpha; nothing at all while the queue is empty.
void draw_toasts(const ks_logic::toast::ToastQueue& queue, std::uint64_t now, platform::gfx::Frame& frame);

}  // namespace kestrune_tessary::core
