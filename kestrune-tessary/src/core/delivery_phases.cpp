/*
 * Hands a player their starting grants once the game can take them, and announces flask upgrades.
 * Each tick, the start phase refreshes a timer of how long the player has stood in one region,
 * then works through the starting loadout, the start graces and the one-time goods. The goods wait
 * for the graces, and each step records its completion in the session state so that later ticks
 * skip it. A step that cannot finish leaves its record open and is tried again on the next tick,
 * without holding up the phases that follow.
 */
#include "kestrune_tessary/core/delivery_phases.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/item_grant.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/progression/region.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

namespace {

constexpr std::uint32_t kGoodsCategory = 0x40000000;

// Every condition is a veto: an unusable inventory pointer, a respec requested or held, no player,
// or a latched refusal each postpones the grants.
bool start_ready() {
    return detour::inventory_ptr_usable() && !respec::RespecRequested.load() && !respec::RespecHold.load() &&
           game::main_player() != 0 && !reconcile_io::refusal_latched();
}

// Either signal is enough: the add-item hook has already run, or the region timer has reached
// kStartGrantsStableFor. An empty timer counts as not settled, so the optional is tested before it
// is dereferenced.
bool start_settled(const CoreState& state) {
    return detour::add_item_hook_ran() ||
           (state.session_start.world_stable_since && state.clock.now() - *state.session_start.world_stable_since >= kStartGrantsStableFor);
}

// The one-left-slot policy of a fresh character; every change is written to the save state. The
// policy runs once the player has stood in the world for the settle time.
template <typename ReadyAndSettled>
void starting_loadout_step(CoreState& state, ReadyAndSettled&& ready_and_settled) {
    const bool auto_equip_on = auto_equip::effective();
    // Closing the policy sets both flags together and saves at once, so no save holds it as both
    // pending and normalized.
    const auto mark_done = [&state] {
        state.session_start.starting_left_slots_normalized = true;
        state.session_start.starting_left_slots_pending = false;
        write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
    };
    // Each session start classifies the bound character once. The save state's flags belong to
    // the file, not to one character: a new character owes the policy even when an earlier one
    // in the same file settled it.
    const auto verdict = reconcile_io::resume_verdict();
    // Without a verdict of 1 or 2 the classification is dropped, so the next usable verdict is
    // examined afresh.
    if (verdict != 1 && verdict != 2) {
        state.session_start.starting_loadout_classified = false;
    } else if (!state.session_start.starting_loadout_classified) {
        state.session_start.starting_loadout_classified = true;
        // Verdict 2 reopens the policy even if the file had it settled. Otherwise a policy already
        // pending stays pending, and one with neither flag set is closed here.
        if (verdict == 2 && auto_equip_on) {
            state.session_start.starting_left_slots_pending = true;
            state.session_start.starting_left_slots_normalized = false;
            write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
        } else if (!state.session_start.starting_left_slots_pending && !state.session_start.starting_left_slots_normalized) {
            mark_done();
        }
    }
    if (!state.session_start.starting_left_slots_pending) return;
    // A policy still pending when auto-equip is off is closed without touching the loadout.
    if (!auto_equip_on) {
        // The settle time is tested here as well because the readiness check can pass on the
        // add-item hook alone. The loadout call comes last, and if it returns false the policy
        // stays pending for another tick.
        mark_done();
    } else if (ready_and_settled() && state.session_start.world_stable_since &&
               state.clock.now() - *state.session_start.world_stable_since >= kStartGrantsStableFor && auto_equip::starting_loadout()) {
        mark_done();
    }
}

// Whether the start graces hold now (step 2); logs the sentinel warning once per streak.
bool apply_start_graces(CoreState& state, const startgrants::StartGrantsConfig& config) {
    if (!startgrants::tick(config)) return false;
    // The first grace flag stands for the whole list and is read back to confirm the write held.
    // With an empty list there is nothing to read, and the tick's success is enough.
    if (!config.start_graces.empty()) {
        const std::uint32_t sentinel = config.start_graces.front();
        if (!event_flags::get_flag(sentinel)) {
            if (!state.session_start.start_grants.sentinel_warned) {
                state.session_start.start_grants.sentinel_warned = true;
                ks_base::log::warn(kLogTarget,
                                  "start graces set but sentinel flag {} read back FALSE (clobbered by save load?) — "
                                  "retrying next tick",
                                  sentinel);
            }
            return false;
        }
    }
    // A good read ends the streak, so a later failure would warn again.
    state.session_start.start_grants.sentinel_warned = false;
    return true;
}

// Progress is keyed by the entry's position in the config list, so the recorded indexes only make
// sense while that list keeps its order.
void unique_grants(CoreState& state, const startgrants::StartGrantsConfig& config) {
    StartGrantProgress& progress = state.session_start.start_grants;
    bool undecided = false;
    for (std::size_t i = 0; i < config.unique_start_grants.size(); ++i) {
        if (progress.unique_decided.contains(i)) continue;
        const auto [goods, flag] = config.unique_start_grants[i];
        // The top four bits are cleared and the goods category put in their place, so a plain row
        // and an already tagged id give the same result: 3000 and 0x40000BB8 both become row 3000
        // and full id 0x40000BB8.
        const std::uint32_t row = goods & 0x0FFFFFFF;
        const std::uint32_t full = kGoodsCategory | row;
        // The event flag is what prevents a second copy across sessions, so it is read before
        // granting.
        if (event_flags::get_flag(flag)) {
            ks_base::log::info(kLogTarget, "unique grant: goods {} ({:#x}) -- flag {} already set, SKIP (player already has it)",
                              row, full, flag);
            progress.unique_decided.insert(i);
            continue;
        }
        // Only Unavailable keeps the entry open; any other outcome goes on to set the flag.
        if (detour::grant_item(full, 1) == detour::GrantOutcome::Unavailable) {
            undecided = true;
            if (progress.unique_warned.insert(i).second) {
                ks_base::log::warn(kLogTarget,
                                  "unique grant #{} ({:#x}) failed to grant (inventory captured but AddItem              "
                                  "rejected) -- retrying each tick; if this persists the grant is stuck",
                                  i, full);
            }
            continue;
        }
        if (event_flags::set_flag(flag, true)) {
            ks_base::log::info(kLogTarget, "unique grant: goods {} ({:#x}) granted + flag {} set", row, full, flag);
        } else {
            ks_base::log::warn(kLogTarget,
                              "unique grant: goods {} granted but flag {} write FAILED -- possession latch missing; next "
                              "session will re-grant (fail-loud, not retried this session)",
                              row, flag);
        }
        // The entry counts as decided even when the flag write failed, because trying again this
        // session would hand out the item twice.
        progress.unique_decided.insert(i);
    }
    // One open entry keeps the whole step unsettled, but the next pass skips those already
    // decided.
    if (undecided) return;
    progress.unique_settled = true;
    if (!config.unique_start_grants.empty()) {
        ks_base::log::info(kLogTarget, "unique start grants settled ({} decided)", config.unique_start_grants.size());
    }
}

}  // namespace

void update_world_stable_timer(CoreState& state) {
    const auto region = game::main_player() != 0 ? game::play_region_id() : std::nullopt;
    const auto map = region ? region::player_map_word() : std::nullopt;
    // Cleared first, so a tick without a readable region or map word leaves no stale value behind.
    state.world.player_folded_region.reset();
    if (region && map) {
        // The two highest bytes of the map word are passed separately: 0x3C2A0000 gives 0x3C (60)
        // and 0x2A (42), the cast dropping the higher byte in the second shift.
        state.world.player_folded_region = ks_logic::region::fold_play_region(*region, static_cast<std::uint8_t>(*map >> 24),
                                                                        static_cast<std::uint8_t>(*map >> 16));
    }
    if (!region) {
        state.session_start.start_grants.stable_region.reset();
        state.session_start.world_stable_since.reset();
        return;
    }
    // A region change restarts the count: the old start time is cleared here and the current time
    // is stored below in the same tick.
    if (state.session_start.start_grants.stable_region != region) {
        state.session_start.start_grants.stable_region = region;
        state.session_start.world_stable_since.reset();
    }
    if (!state.session_start.world_stable_since) state.session_start.world_stable_since = state.clock.now();
}

PhaseResult start_grants_phase(CoreState& state, TickFrame&) {
    update_world_stable_timer(state);
    if (!state.seed.slot_data_applied || !state.seed.seed_config) return PhaseResult::next();
    // Asked only by a step that still has work: once everything is settled an idle tick reads
    // no more of the game than the world-stable timer does.
    std::optional<bool> go_now;
    // The answer is kept for the tick, so all steps act on the same reading.
    const auto go = [&] {
        if (!go_now) go_now = start_ready() && start_settled(state);
        return *go_now;
    };
    starting_loadout_step(state, go);

    const auto& config = state.seed.seed_config->start_grants;
    StartGrantProgress& progress = state.session_start.start_grants;
    bool applied_now = false;
    if (!progress.graces_applied && go()) applied_now = apply_start_graces(state, config);
    // Goods may follow in the same tick that applied the graces, which is why applied_now counts
    // as well as the stored flag.
    if (!progress.unique_settled && (progress.graces_applied || applied_now) && go()) unique_grants(state, config);
    if (applied_now) {
        progress.graces_applied = true;
        ks_base::log::info(kLogTarget, "start graces + map reveal applied: {} grace flag(s), reveal_maps={}",
                          config.start_graces.size(), config.reveal_all_maps);
    }
    return PhaseResult::next();
}

void flask_step(CoreState& state) {
    const auto raised = flask::tick(state.receive.received_tallies.flask_upgrades);
    // The first run of the session still applies the tally but shows no toast; only later raises
    // are announced.
    const bool first = !state.session_start.flask_step_ran;
    state.session_start.flask_step_ran = true;
    if (raised && !first) {
        state.toasts.push_owned(fmt::format("Flask charges {} -> {}", raised->first, raised->second),
                                core_clock_ms(state));
    }
}

void auto_equip_step() {
    auto_equip::drain_queue();
    auto_equip::equip_spell();
    auto_equip::backfill_spells();
}

}  // namespace kestrune_tessary::core
