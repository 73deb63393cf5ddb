#include "kestrune_tessary/core/trap_frame.hpp"

#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "platform/os/input.hpp"
#include "shared/probes.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace {

struct Notices {
    shared::core::ConnectionDriver& driver;
    ks_logic::toast::ToastQueue& toasts;
};

void notice(const Notices& out, std::string text, std::uint64_t now_ms) {
    shared::core::log_rich(out.driver, tessary_rs::client::rich_text_from_str(text));
    out.toasts.push_owned(std::move(text), now_ms);
}

}  // namespace

void trap_frame_steps(shared::core::ConnectionDriver& driver, ks_logic::toast::ToastQueue& toasts,
                      std::uint64_t now_ms, const TrapKeys& keys) {
    const Notices out{driver, toasts};
    if (auto fired = traps::tick(now_ms)) notice(out, std::move(*fired), now_ms);

    if (shared::probes::is_enabled("KS_TRAP_PROBE", "traps")) {
        using Tag = ks_logic::traps::TrapKind::Tag;
        if (keys.f7) {
            if (auto fired = traps::fire({Tag::RuneThief, {}}, now_ms)) notice(out, std::move(*fired), now_ms);
        }
        if (keys.f8) {
            if (auto fired = traps::fire({Tag::NoFlask, {}}, now_ms)) notice(out, std::move(*fired), now_ms);
        }
    }

    trap_feel_probe::tick(now_ms);
    if (!trap_feel_probe::enabled()) return;
    // F9 belongs to the companion camera library while it is loaded.
    if (keys.f9 && !platform::os::input::loaded_module(trap_feel_probe::kCameraLibrary)) {
        if (auto text = trap_feel_probe::apply_effect(trap_feel_probe::Effect::Nightfall, now_ms)) {
            notice(out, std::move(*text), now_ms);
        }
    }
    if (keys.f11) {
        if (auto text = trap_feel_probe::apply_effect(trap_feel_probe::Effect::Blackout, now_ms)) {
            notice(out, std::move(*text), now_ms);
        }
    }
}

void register_trap_overlay_steps() {
    using ks_logic::traps::TrapKind;
    register_overlay_step(OverlaySlot::traps,
                          [](auto&, const OverlayStepInput& in) { return traps::tick(in.now); });
    register_overlay_step(OverlaySlot::trap_fire, [](auto&, const OverlayStepInput& in) {
        return traps::fire({in.kind == 0 ? TrapKind::Tag::RuneThief : TrapKind::Tag::NoFlask, {}}, in.now);
    });
    register_overlay_step(OverlaySlot::trap_feel, [](auto&, const OverlayStepInput& in) {
        trap_feel_probe::tick(in.now);
        return std::optional<std::string>{};
    });
    register_overlay_step(OverlaySlot::trap_feel_effect, [](auto&, const OverlayStepInput& in) {
        return trap_feel_probe::apply_effect(
            in.kind == 0 ? trap_feel_probe::Effect::Nightfall : trap_feel_probe::Effect::Blackout, in.now);
    });
}

}  // namespace kestrune_tessary::core
