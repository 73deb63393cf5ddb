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

#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "ks_logic/overlay/toast.hpp"

namespace platform::gfx {
class Frame;
}

namespace kestrune_tessary::core {

// The process's keys and switches the frame asks about (the user interface's key-pressed query
// with key repeat, the probe switches and the companion library's presence by default).
struct OverlayFrameServices {
    std::function<bool(int key)> key_pressed;
    std::function<bool()> traps_probe;      // KS_TRAP_PROBE / "traps"
    std::function<bool()> trap_feel_probe;  // KS_TRAP_FEEL_PROBE / "trap_feel", on by default
    std::function<bool()> companion_loaded; // ks_tobbin.dll; a failed lookup is "not loaded"
};
OverlayFrameServices& overlay_frame_services();
namespace test_support {
// The process's services back in place of what a test put there.
void reset_overlay_frame_services();
}  // namespace test_support

inline constexpr std::string_view kToastsWindow = "###ty-toasts";
inline constexpr std::string_view kCompanionLibrary = "ks_tobbin.dll";

// A due time `delay` after `now`, stopping at the largest value instead of wrapping.
constexpr std::uint64_t due_after(std::uint64_t now, std::uint64_t delay) {
    return now > UINT64_MAX - delay ? UINT64_MAX : now + delay;
}

// Pushes the text as a toast (an equal one only restarts its time) and appends it to the
// connection log as a plain line.
void show_notice(const TickContext& ctx, std::string text);

// Runs one of the frame's feature slots over the session the frame belongs to.
using OverlayStepRunner = std::function<std::optional<std::string>(OverlaySlot, const OverlayStepInput&)>;

// The whole frame part; `run` runs the feature slots in the frame's order.
void render_overlay(const TickContext& ctx, OverlayViewState& view, const OverlayStepRunner& run,
                    platform::gfx::Frame& frame);

// The toasts window at (24, display height - 160): one literal row per toast, oldest first, in
// amber at its fade alpha; nothing at all while the queue is empty.
void draw_toasts(const ks_logic::toast::ToastQueue& queue, std::uint64_t now, platform::gfx::Frame& frame);

}  // namespace kestrune_tessary::core
