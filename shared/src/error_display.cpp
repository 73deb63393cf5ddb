/*
 * Draws the overlay once per frame, or a modal window with a fatal error, and tells the input side
 * which events the user interface claims. A display starts either with an overlay and a core or
 * with only an error; an error raised later by the session is picked up while rendering. Each
 * render ends by publishing the claim as one byte in an atomic that other threads can read, and
 * message_filter derives its answer from the same capture test.
 */
#include "platform/os/thread.hpp"
#include "shared/error_display.hpp"

#include <imgui.h>

#include <cstdlib>

#include "platform/gfx/render_loop.hpp"
#include "shared/lib.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"

namespace shared::error_display {

namespace {
constexpr std::string_view kTarget = "shared::error_display";
// Bits 0 and 1 stand for a claimed keyboard and bit 2 for a claimed mouse, so both together give 7
// and the mouse alone 4.
std::atomic<std::uint8_t> g_input_capture{0};
}  // namespace

std::uint8_t overlay_input_capture() { return g_input_capture.load(std::memory_order_acquire); }

void store_overlay_input_capture(std::uint8_t byte) { g_input_capture.store(byte, std::memory_order_release); }

ErrorDisplay::ErrorDisplay(overlay::Overlay overlay, CoreHandle core)
    : overlay_(std::move(overlay)), core_(std::move(core)) {}

ErrorDisplay::ErrorDisplay(ks_base::Error fatal_error) : fatal_error_(std::move(fatal_error)) {}

void ErrorDisplay::initialize(ImGuiContext& context) {
    ks_base::log::info(kTarget, "TY overlay render context initialized.");
    overlay::install_clipboard(context);
}

std::string_view ErrorDisplay::glyph_text() const { return overlay::kGlyphText; }

void ErrorDisplay::before_render(ImGuiContext& context) {
    if (overlay_) {
        overlay_->before_render(context);
    } else {
        ImGui::GetIO().FontGlobalScale = 1.8f;
    }
}

void ErrorDisplay::render(platform::gfx::Frame& frame) {
    const logging::FrameLines frame_lines;
    const platform::os::FrameWakes frame_wakes;
    ImGuiIO& io = ImGui::GetIO();
    if (!first_render_logged_) {
        ks_base::log::info(kTarget, "TY overlay first render callback: display_size=[{}, {}], framebuffer_scale=[{}, {}]",
                  io.DisplaySize.x, io.DisplaySize.y, io.DisplayFramebufferScale.x,
                  io.DisplayFramebufferScale.y);
        first_render_logged_ = true;
    }
    // Cleared first, so a display without a core counts as having no respec running.
    respec_active_ = false;
    if (core_) {
        core_.with_lock("the overlay", inert_, [&](core::Session& session) {
            const auto& services = game_services();
            respec_active_ = services.respec_active ? services.respec_active() : false;
            if (overlay_) overlay_->render(frame, session);
            // Asked only while no error is held: the first one stays on screen and is not
            // replaced.
            if (!fatal_error_) fatal_error_ = session.take_pending_fatal_error();
        });
    }
    if (fatal_error_) {
        if (const auto& cursor = game_services().set_overlay_cursor) cursor();
        // A height of 0 lets ImGui fit the window to its text; the full chain gets a fixed 500.
        ImVec2 size(800.0f, show_full_error_ ? 500.0f : 0.0f);
        ImGui::SetNextWindowSize(size, ImGuiCond_Always);
        ImGui::OpenPopup("#fatal-error");
        ImGui::SetNextWindowSize(size, ImGuiCond_Always);
        if (ImGui::BeginPopupModal("#fatal-error", nullptr,
                                   ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoCollapse)) {
            draw_fatal_error(show_full_error_, *fatal_error_);
            ImGui::EndPopup();
        }
    }
    Capture taken = capture(io);
    std::uint8_t byte = 0;
    // During a respec nothing is claimed, unless the error window is up and needs the mouse for
    // its Exit button.
    if (!(respec_active_ && !fatal_error_)) {
        if (taken.keyboard) byte |= 0b011;
        if (taken.mouse) byte |= 0b100;
    }
    store_overlay_input_capture(byte);
}

ErrorDisplay::Capture ErrorDisplay::capture(const ImGuiIO& io) const {
    bool shell_holds = overlay_ && (overlay_->text_entry_active || overlay_->cursor_captured);
    return Capture{shell_holds || io.WantCaptureKeyboard, shell_holds || io.WantCaptureMouse};
}

platform::gfx::MessageFilter ErrorDisplay::message_filter(const ImGuiIO& io) {
    platform::gfx::MessageFilter filter;
    // Must match the condition in render, or the filter and the published byte would disagree.
    if (respec_active_ && !fatal_error_) return filter;
    Capture taken = capture(io);
    if (taken.keyboard) {
        filter.insert(platform::gfx::MessageClass::Keyboard);
        filter.insert(platform::gfx::MessageClass::RawInput);
    }
    if (taken.mouse) filter.insert(platform::gfx::MessageClass::Mouse);
    return filter;
}

// Joins the outermost message with the root cause and drops what lies between: "A" caused by "B"
// caused by "C" gives "A: C". Without a cause the message stands alone.
std::string short_form(const ks_base::Error& error) {
    const ks_base::Error* innermost = error.cause.get();
    if (innermost == nullptr) return error.message;
    while (innermost->cause) innermost = innermost->cause.get();
    return error.message + ": " + innermost->message;
}

void draw_fatal_error(bool& show_full_error, const ks_base::Error& error) {
    ImGui::Checkbox("Show full error", &show_full_error);
    std::string text = show_full_error ? error.chain() : short_form(error);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Separator();
    // _Exit ends the process at once, without running static destructors or atexit handlers.
    if (ImGui::Button("Exit")) std::_Exit(1);
}

}  // namespace shared::error_display
