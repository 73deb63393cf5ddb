// The body of the overlay's settings window. Its values live in `Overlay` for the process; none of
// them is stored.

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "shared/overlay.hpp"

namespace shared::overlay {

namespace {

constexpr float kMinFontScale = 0.5f;
constexpr float kMaxFontScale = 4.0f;
constexpr float kFontScaleStep = 0.1f;

// The opacity as a whole percentage: not-a-number is 0, values beyond 32 bits saturate.
int percent_of(float opacity) {
    const double percent = std::round(static_cast<double>(opacity) * 100.0);
    if (std::isnan(percent)) return 0;
    if (percent >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (percent <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<int>(percent);
}

void draw_settings_body(Overlay& o) {
    // The new scale reaches the library in the next frame's before-render step.
    ImGui::TextUnformatted("Font Size ");
    ImGui::SameLine();
    if (ImGui::Button("-##font-size-decrease-button")) o.font_scale = std::max(o.font_scale - kFontScaleStep, kMinFontScale);
    ImGui::SameLine();
    if (ImGui::Button("+##font-size-increase-button")) o.font_scale = std::min(o.font_scale + kFontScaleStep, kMaxFontScale);

    int percent = percent_of(o.unfocused_opacity);
    ImGui::PushItemWidth(o.font_scale * 150.0f);
    ImGui::TextUnformatted("Unfocused Opacity ");
    ImGui::SameLine();
    // The value stands beside the slider rather than inside it, where the handle would cover it.
    ImGui::SliderInt("##unfocused-opacity-slider", &percent, 0, 100, "", ImGuiSliderFlags_NoInput);
    ImGui::SameLine();
    ImGui::Text("%d%%", percent);
    // Written back every frame, so the value is always the whole percentage the slider shows.
    o.unfocused_opacity = static_cast<float>(percent) / 100.0f;
    ImGui::Checkbox("Show log legend", &o.show_log_legend);
    if (ImGui::Button("Ok")) o.settings_open = false;
    ImGui::PopItemWidth();
}

}  // namespace

void draw_settings_popup(Overlay& o, core::Session& session) {
    if (o.hooks.draw_settings_popup) {
        o.hooks.draw_settings_popup(o, session);
        return;
    }
    draw_settings_body(o);
}

}  // namespace shared::overlay
