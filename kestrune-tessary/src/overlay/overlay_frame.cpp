#include "kestrune_tessary/overlay/overlay_frame.hpp"

#include <imgui.h>

#include <array>
#include <mutex>
#include <utility>

#include "kestrune_tessary/core/core_tick.hpp"
#include "ks_logic/overlay/ui.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/gfx/render_loop.hpp"
#include "platform/os/input.hpp"
#include "shared/core_driver.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::core {

namespace {

namespace keys = platform::gfx::keys;

std::optional<std::string> run_step(OverlaySlot slot, CoreState& state, const OverlayStepInput& input) {
    return run_overlay_step(slot, state, input);
}

void notice_from(OverlaySlot slot, CoreState& state, const OverlayStepInput& input) {
    if (auto text = run_step(slot, state, input)) show_notice(state, std::move(*text));
}

OverlayFrameServices standard_services() {
    OverlayFrameServices s;
    s.key_pressed = [](int key) { return ImGui::IsKeyPressed(key, true); };
    s.traps_probe = [] { return shared::probes::is_enabled("KS_TRAP_PROBE", "traps"); };
    s.trap_feel_probe = [] { return shared::probes::is_enabled_env_first("KS_TRAP_FEEL_PROBE", "trap_feel"); };
    s.companion_loaded = [] { return platform::os::input::loaded_module(kCompanionLibrary).has_value(); };
    return s;
}

constexpr ImGuiWindowFlags kToastFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize;

}  // namespace

OverlayFrameServices& overlay_frame_services() {
    static OverlayFrameServices services = standard_services();
    return services;
}

void reset_overlay_frame_services() { overlay_frame_services() = standard_services(); }

void show_notice(CoreState& state, std::string text) {
    state.toasts.push_str(text, core_clock_ms(state));
    shared::core::log_string(state.driver, std::move(text));
}

void render_overlay(CoreState& state, platform::gfx::Frame& frame) {
    const OverlayFrameServices& services = overlay_frame_services();
    auto pressed = [&](int key) { return services.key_pressed && services.key_pressed(key); };

    OverlayStepInput input;
    input.now = core_clock_ms(state);
    input.connected = state.driver.connected();
    input.frame = &frame;

    // 1-2. Notices left for the overlay: the respec feature's, then the driver's.
    notice_from(OverlaySlot::respec_notice, state, input);
    if (auto notice = std::exchange(state.driver.tag_warning, std::nullopt)) show_notice(state, std::move(*notice));

    // 3. The tracker key, with key repeat.
    if (pressed(keys::kF6)) state.view.tracker_open = !state.view.tracker_open;

    // 4-5. Map-pin connection transitions; withdrawals while not connected.
    (void)run_step(OverlaySlot::map_connection, state, input);
    if (!input.connected) (void)run_step(OverlaySlot::map_withdraw, state, input);

    // 6. Map pins may read the player's input only when nothing of the overlay wants it.
    const ImGuiIO& io = ImGui::GetIO();
    input.input_free = !state.view.tracker_open && !io.WantCaptureMouse && !io.WantCaptureKeyboard;

    // 7-8. Map-pin recording (its text is a plain log line) and following.
    if (auto text = run_step(OverlaySlot::pin_recording, state, input)) {
        shared::core::log_string(state.driver, std::move(*text));
    }
    if (input.connected) (void)run_step(OverlaySlot::pin_following, state, input);

    // 9-10. Traps and the ability lock advance once per overlay frame.
    notice_from(OverlaySlot::traps, state, input);
    (void)run_step(OverlaySlot::ability_lock, state, input);

    // 11. The traps probe.
    if (services.traps_probe && services.traps_probe()) {
        for (auto [key, kind] : {std::pair{keys::function_key(7), 0}, std::pair{keys::function_key(8), 1}}) {
            if (!pressed(key)) continue;
            OverlayStepInput fire = input;
            fire.kind = static_cast<std::uint8_t>(kind);
            notice_from(OverlaySlot::trap_fire, state, fire);
        }
    }

    // 12-13. Trap feel and its probe; nightfall only while the companion library does not run its own.
    (void)run_step(OverlaySlot::trap_feel, state, input);
    if (services.trap_feel_probe && services.trap_feel_probe()) {
        if (pressed(keys::function_key(9)) && !(services.companion_loaded && services.companion_loaded())) {
            OverlayStepInput effect = input;
            effect.kind = 0;
            notice_from(OverlaySlot::trap_feel_effect, state, effect);
        }
        if (pressed(keys::function_key(11))) {
            OverlayStepInput effect = input;
            effect.kind = 2;
            notice_from(OverlaySlot::trap_feel_effect, state, effect);
        }
    }

    // 14-17. Map switches, the hint scan and map publishing.
    (void)run_step(OverlaySlot::map_switches, state, input);
    if (input.connected) (void)run_step(OverlaySlot::hint_scan, state, input);
    (void)run_step(OverlaySlot::map_colors, state, input);
    (void)run_step(OverlaySlot::check_states, state, input);

    // 18. Lock hints, then the tracker once per frame.
    (void)run_step(OverlaySlot::lock_hints, state, input);
    if (state.view.tracker_open) (void)run_step(OverlaySlot::tracker_window, state, input);

    // 19. Toasts.
    state.toasts.expire(input.now);
    draw_toasts(state.toasts, input.now, frame);
}

void draw_toasts(const ks_logic::toast::ToastQueue& queue, std::uint64_t now, platform::gfx::Frame&) {
    if (queue.toasts.empty()) return;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(24.0f, io.DisplaySize.y - 160.0f), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.55f);
    if (ImGui::Begin(kToastsWindow.data(), nullptr, kToastFlags)) {
        for (const auto& toast : queue.toasts) {
            const float alpha = ks_logic::ui::fade_alpha(queue, toast, now);
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.85f, 0.35f, alpha));
            // Literal: a notice from a peer may hold format characters.
            ImGui::TextUnformatted(toast.text.data(), toast.text.data() + toast.text.size());
            ImGui::PopStyleColor();
        }
    }
    ImGui::End();
}

}  // namespace kestrune_tessary::core
