/*
 * Gathers which features are actually armed on this client and checks them against the features
 * the seed declares. One function fills a plain input record from the seed config and from the
 * live state of the feature modules; the other evaluates that record, compares the result with the
 * declared list, logs it and returns it.
 */
#include "kestrune_tessary/core/feature_handshake.hpp"

#include "kestrune_tessary/core/log_lines.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "ks_logic/gameplay/traps.hpp"

namespace kestrune_tessary::feature_handshake {

FeatureArmInputs collect_arm_inputs(const core::SeedConfig& config) {
    FeatureArmInputs in;
    const auto& sw = config.switches;

    // This value, like those for stone upgrades, merchant bells, ability locks and message
    // injection, comes from the module's current state and not from the config. Collecting before
    // those modules are set up would record their earlier state.
    in.scaling_ceiling = scaling::ceiling_feature_armed();
    // The goal's presence and its local boss requirement, and the grace-attunement groups the
    // seed configured. The companion library's facts come from its acknowledged state (the
    // handshake phase fills them).
    in.attunement_gates = config.region_locks.grace_attunement.size();
    // Without a goal, both goal fields keep their defaults.
    if (config.goal) {
        in.goal_present = true;
        in.required_boss_flags = config.goal->required_boss_flags;
    }

    // The trap parser answers for itself: a sample of each name shape it must read.
    in.spawn_trap_name_parses = ks_logic::traps::parse_spawn_item_name("Trap: Mossbear x1 (4630/46300010)").has_value();
    const auto blackout = ks_logic::traps::TrapKind::from_item_name("Trap: Blackout");
    // Parsing alone is not enough: the name must also resolve to the Blackout kind.
    in.blackout_name_parses = blackout && blackout->tag == ks_logic::traps::TrapKind::Tag::Blackout;

    in.armor_bundles = !config.armor_bundles.empty();
    in.goal_unlock_by_regions = sw.goal_unlock_by_regions;
    in.reveal_sweep_boss_names = config.reveal_sweep_boss_names;

    in.auto_equip = config.auto_equip;
    in.stone_auto_upgrade = stone_upgrade::armed();
    in.global_blessing_level = sw.global_blessing_level;
    in.rune_reward_scaling = config.rune_reward_scaling;
    in.merchant_bells_on_talk = merchant_bells::enabled();
    in.no_equip_load = sw.no_equip_load;
    in.trap_link = sw.trap_link;
    in.region_sync = sw.region_sync;
    in.amnesty_inbound_every = sw.amnesty.inbound;
    in.amnesty_outbound_every = sw.amnesty.outbound;
    in.ability_lock_active = ability_lock::is_active();
    // Either a latched insertion or a Refused validation makes this false; any other validation
    // state counts as healthy.
    in.message_injection_healthy = !fmg_inject::insertion_latched() &&
                                   fmg_inject::validation_state() != fmg_inject::ValidationState::Refused;
    return in;
}

// The declared list is compared only after the inputs have been turned into arm entries, and the
// outcome is logged before the caller receives it.
FeatureHandshakeOutcome reconcile(std::span<const std::string> declared, const FeatureArmInputs& inputs) {
    const auto entries = ks_logic::feature_handshake::evaluate_arm_table(inputs);
    auto outcome = ks_logic::feature_handshake::reconcile(declared, entries);
    core::write_log_lines(ks_logic::feature_handshake::log_lines(outcome));
    return outcome;
}

}  // namespace kestrune_tessary::feature_handshake
