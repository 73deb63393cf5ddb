#include "kestrune_tessary/core/trap_frame.hpp"

#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"

namespace kestrune_tessary::core {

void register_trap_overlay_steps() {
    using ks_logic::traps::TrapKind;
    register_overlay_step(OverlaySlot::traps,
                          [](auto&, const OverlayStepInput& in) { return traps::tick(in.now); });
    register_overlay_step(OverlaySlot::trap_fire, [](auto&, const OverlayStepInput& in) {
        return traps::rune_thief({in.kind == 0 ? TrapKind::Tag::RuneThief : TrapKind::Tag::NoFlask, {}}, in.now);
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
