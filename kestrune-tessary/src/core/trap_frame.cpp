#include "kestrune_tessary/core/trap_frame.hpp"

#include <imgui.h>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/os/input.hpp"
#include "shared/probes.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace {

void notice(CoreState& state, std::string text, std::uint64_t now_ms) {
    shared::core::log_rich(state.driver, tessary_rs::client::rich_text_from_str(text));
    state.toasts.push_owned(std::move(text), now_ms);
}

class TrapOverlay final : public shared::overlay::ModOverlay {
public:
    explicit TrapOverlay(CoreState& state) : state_(state) {}
    void render_overlay(platform::gfx::Frame&) override {
        namespace keys = platform::gfx::keys;
        const auto pressed = [](int key) { return ImGui::IsKeyPressed(key, true); };
        trap_frame_steps(state_, core_clock_ms(state_),
                         {pressed(keys::function_key(7)), pressed(keys::function_key(8)),
                          pressed(keys::function_key(9)), pressed(keys::function_key(11))});
    }

private:
    CoreState& state_;
};

}  // namespace

void trap_frame_steps(CoreState& state, std::uint64_t now_ms, const TrapKeys& keys) {
    if (auto fired = traps::tick(now_ms)) notice(state, std::move(*fired), now_ms);

    if (shared::probes::is_enabled("KS_TRAP_PROBE", "traps")) {
        using Tag = ks_logic::traps::TrapKind::Tag;
        if (keys.f7) {
            if (auto fired = traps::fire({Tag::RuneThief, {}}, now_ms)) notice(state, std::move(*fired), now_ms);
        }
        if (keys.f8) {
            if (auto fired = traps::fire({Tag::NoFlask, {}}, now_ms)) notice(state, std::move(*fired), now_ms);
        }
    }

    trap_feel_probe::tick(now_ms);
    if (!trap_feel_probe::enabled()) return;
    // F9 belongs to the companion camera library while it is loaded.
    if (keys.f9 && !platform::os::input::loaded_module(trap_feel_probe::kCameraLibrary)) {
        if (auto text = trap_feel_probe::apply_effect(trap_feel_probe::Effect::Nightfall, now_ms)) {
            notice(state, std::move(*text), now_ms);
        }
    }
    if (keys.f11) {
        if (auto text = trap_feel_probe::apply_effect(trap_feel_probe::Effect::Blackout, now_ms)) {
            notice(state, std::move(*text), now_ms);
        }
    }
}

std::unique_ptr<shared::overlay::ModOverlay> make_trap_overlay(CoreState& state) {
    return std::make_unique<TrapOverlay>(state);
}

}  // namespace kestrune_tessary::core
