#include "kestrune_tessary/overlay/overlay_frame.hpp"

#include <imgui.h>

#include <array>
#include <mutex>
#include <utility>

#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"
#include "ks_logic/overlay/ui.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/gfx/render_loop.hpp"
#include "platform/os/input.hpp"
#include "shared/core_driver.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::core {

namespace {

namespace keys = platform::gfx::keys;

void notice_from(const TickContext& ctx, const OverlayStepRunner& run, OverlaySlot slot, const OverlayStepInput& input) {
    if (auto text = run(slot, input)) show_notice(ctx, std::move(*text));
}

OverlayFrameServices standard_services() {
    OverlayFrameServices s;
    s.key_pressed = [](int key) { return ImGui::IsKeyPressed(key, true); };
    s.traps_probe = [] { return shared::probes::is_enabled("KS_TRAP_PROBE", "traps"); };
    s.trap_feel_probe = [] { return trap_feel_probe::enabled(); };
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

void test_support::reset_overlay_frame_services() { overlay_frame_services() = standard_services(); }

void show_notice(const TickContext& ctx, std::string text) {
    ctx.toasts.push_str(text, core_clock_ms(ctx));
    shared::core::log_string(ctx.driver, std::move(text));
}

void render_overlay(const TickContext& ctx, OverlayViewState& view, const OverlayStepRunner& run,
                    platform::gfx::Frame& frame) {
    const OverlayFrameServices& services = overlay_frame_services();
    auto pressed = [&](int key) { return services.key_pressed && services.key_pressed(key); };

    OverlayStepInput input;
    input.now = core_clock_ms(ctx);
    input.connected = ctx.driver.connected();
    input.frame = &frame;

    // 1-2. Notices left for the overlay: the respec feature's, then the driver's.
    notice_from(ctx, run, OverlaySlot::respec_notice, input);
    if (auto notice = std::exchange(ctx.driver.tag_warning, std::nullopt)) show_notice(ctx, std::move(*notice));

    // 3. The tracker key, with key repeat.
    if (pressed(keys::kF6)) view.tracker_open = !view.tracker_open;

    // 4-5. Map-pin connection transitions; withdrawals while not connected.
    (void)run(OverlaySlot::map_connection, input);
    if (!input.connected) (void)run(OverlaySlot::map_withdraw, input);

    // 6. Map pins may read the player's input only when nothing of the overlay wants it.
    const ImGuiIO& io = ImGui::GetIO();
    input.input_free = !view.tracker_open && !io.WantCaptureMouse && !io.WantCaptureKeyboard;

    // 7-8. Map-pin recording (its text is a plain log line) and following.
    if (auto text = run(OverlaySlot::pin_recording, input)) {
        shared::core::log_string(ctx.driver, std::move(*text));
    }
    if (input.connected) (void)run(OverlaySlot::pin_following, input);

    // 9-10. Traps and the ability lock advance once per overlay frame.
    notice_from(ctx, run, OverlaySlot::traps, input);
    (void)run(OverlaySlot::ability_lock, input);

    // 11. The traps probe.
    if (services.traps_probe && services.traps_probe()) {
        for (auto [key, kind] : {std::pair{keys::function_key(7), 0}, std::pair{keys::function_key(8), 1}}) {
            if (!pressed(key)) continue;
            OverlayStepInput fire = input;
            fire.kind = static_cast<std::uint8_t>(kind);
            notice_from(ctx, run, OverlaySlot::trap_fire, fire);
        }
    }

    // 12-13. Trap feel and its probe; nightfall only while the companion library does not run its own.
    (void)run(OverlaySlot::trap_feel, input);
    if (services.trap_feel_probe && services.trap_feel_probe()) {
        if (pressed(keys::function_key(9)) && !(services.companion_loaded && services.companion_loaded())) {
            OverlayStepInput effect = input;
            effect.kind = 0;
            notice_from(ctx, run, OverlaySlot::trap_feel_effect, effect);
        }
        if (pressed(keys::function_key(11))) {
            OverlayStepInput effect = input;
            effect.kind = 2;
            notice_from(ctx, run, OverlaySlot::trap_feel_effect, effect);
        }
    }

    // 14-17. Map switches, the hint scan and map publishing.
    (void)run(OverlaySlot::map_switches, input);
    if (input.connected) (void)run(OverlaySlot::hint_scan, input);
    (void)run(OverlaySlot::map_colors, input);
    (void)run(OverlaySlot::check_states, input);

    // 18. Lock hints, then the tracker once per frame.
    (void)run(OverlaySlot::lock_hints, input);
    if (view.tracker_open) (void)run(OverlaySlot::tracker_window, input);

    // 19. Toasts.
    ctx.toasts.expire(input.now);
    draw_toasts(ctx.toasts, input.now, frame);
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
