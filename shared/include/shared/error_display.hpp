#pragma once
// The render-loop object the graphics hook drives on the render thread: the overlay under the
// session lock, or, when start-up failed, only the fatal-error window.

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/gfx/render_loop.hpp"
#include "shared/core.hpp"
#include "ks_base/error.hpp"
#include "shared/overlay.hpp"

namespace shared::error_display {

// Which devices the input hooks hide from the game: bit 0 pad, bit 1 keyboard, bit 2 mouse.
std::uint8_t overlay_input_capture();
// Written once per overlay frame by the render step.
void store_overlay_input_capture(std::uint8_t byte);

class ErrorDisplay final : public platform::gfx::RenderLoop {
public:
    // Normal mode: the overlay over the shared session.
    ErrorDisplay(overlay::Overlay overlay, CoreHandle core);
    // Fatal-error-only mode.
    explicit ErrorDisplay(ks_base::Error fatal_error);

    void initialize(ImGuiContext& context) override;
    std::string_view glyph_text() const override;
    void before_render(ImGuiContext& context) override;
    void render(platform::gfx::Frame& frame) override;
    platform::gfx::MessageFilter message_filter(const ImGuiIO& io) override;

    bool fatal_error_only() const { return !core_; }
    // The shell's state; null in fatal-error-only mode. Only between frames.
    overlay::Overlay* overlay() { return overlay_ ? &*overlay_ : nullptr; }

private:
    struct Capture {
        bool keyboard;
        bool mouse;
    };
    Capture capture(const ImGuiIO& io) const;

    std::optional<overlay::Overlay> overlay_;
    CoreHandle core_;
    std::optional<ks_base::Error> fatal_error_;
    bool show_full_error_ = false;
    bool respec_active_ = false;
    bool first_render_logged_ = false;
    bool inert_ = false;
};

// The fatal-error popup's body.
void draw_fatal_error(bool& show_full_error, const ks_base::Error& error);

// What the popup shows until "Show full error" is ticked: the error's own text and, when it has
// causes, the innermost one ("config file <path>: line 1 column 1: expected value").
std::string short_form(const ks_base::Error& error);

}  // namespace shared::error_display
