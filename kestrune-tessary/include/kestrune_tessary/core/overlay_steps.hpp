#pragma once
// The overlay frame's feature steps, in fixed slots that the frame runs in its own order, whatever
// the order in which the modules register; an empty slot does nothing, so a step keeps its place
// before its module is built. The core declares the slots and fills the features' steps; the
// overlay fills its own (and its per-seed resets) through `register_overlay_slots`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::gfx {
class Frame;
}

namespace shared::overlay {
class ModOverlay;
}

namespace kestrune_tessary::core {

class CoreState;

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
// Runs one slot (the registry's lock held); nothing when it is empty.
std::optional<std::string> run_overlay_step(OverlaySlot slot, CoreState& state, const OverlayStepInput& input);

// The overlay's part of start-up, defined by the overlay: its frame steps and its per-seed resets.
void register_overlay_slots();

// The mod's frame part and menu rows over the session, defined by the overlay.
std::unique_ptr<shared::overlay::ModOverlay> make_mod_overlay(CoreState& state);

namespace test_support {
// Empties every slot.
void clear_overlay_steps();
// Whether a slot holds a function.
bool overlay_step_filled(OverlaySlot slot);
}  // namespace test_support

}  // namespace kestrune_tessary::core
