#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/progression/fogwall.hpp"
#include "kestrune_tessary/progression/lock_hints.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "kestrune_tessary/integrations/ability_probe.hpp"
#include "kestrune_tessary/integrations/boss_fight_probe.hpp"
#include "kestrune_tessary/integrations/downstate_probe.hpp"
#include "kestrune_tessary/integrations/tincture_probe.hpp"
#include "kestrune_tessary/core/check_reports.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/boss_grant.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_views.hpp"
#include "tessary_rs/client/rich_text.hpp"
#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/core/region_phases.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/core/config_watch.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/no_equip_load.hpp"
#include "kestrune_tessary/gameplay/no_fall_damage.hpp"
#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"
#include "kestrune_tessary/gameplay/notif_ticker.hpp"
#include "kestrune_tessary/gameplay/spell_slot_length.hpp"
#include "kestrune_tessary/gameplay/serpent_hunter.hpp"
#include "kestrune_tessary/core/delivery_phases.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/reconciler_phase.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/warp_hook.hpp"
#include "kestrune_tessary/integrations/update_check.hpp"
#include "kestrune_tessary/progression/fast_travel.hpp"
#include "shared/core_driver.hpp"
#include "shared/frame_trace.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::core {

namespace {

using R = PhaseResult;


R add_item_hook(CoreState& state, TickFrame&) {
    if (state.ticks.add_item_hook_installed) return R::next();
    if (auto installed = detour::install_add_item_hook(); !installed) {
        ks_base::log::warn(kLogTarget, "AddItemFunc detour install deferred: {}", installed.error());
        return R::next();
    }
    state.ticks.add_item_hook_installed = true;
    return R::next();
}

R warp_hook_install(CoreState&, TickFrame&) {
    warp_hook::install();
    return R::next();
}

// Each installs once; the talk-command detour hands a shop open to the hover probe.
R talk_detour_and_hover_probe(CoreState&, TickFrame&) {
    esd_probe::install();
    hover_probe::install();
    return R::next();
}

R ability_probe_switch(CoreState&, TickFrame&) {
    ability_probe::check_switch();
    return R::next();
}

R probes(CoreState&, TickFrame&) {
    shared::probes::log_active_once(shared::probes::ProbeCatalogue);
    return R::next();
}

// The scout of this connection, the lock-hint ledger, the merchant hints queued by shop opens,
// then the viewed-shop ledger.
R scouts_and_hints(CoreState& state, TickFrame& frame) {
    auto* client = connected_client(state);
    if (client == nullptr) return R::next();
    if (state.seed.seed_config) {
        auto request = std::move(state.seed.seed_config->scout_request);
        scout_proof::request_scouts(request, *client,
                                    [&] { return take_share_turn(state, frame, OneOffShare::scout_reply); });
        state.seed.seed_config->scout_request = std::move(request);
    }
    lock_hints::tick(state.progression.lock_hint_ledger, *client);
    shop_hints::send_hints(*client);
    shop_views::tick(*client);
    return R::next();
}

// Pickups of check goods wait in the hook's queue until a tick takes them.
R found_checks(CoreState& state, TickFrame&) {
    auto queued = detour::take_synthetic_checks();
    std::vector<std::int64_t> ids(queued.begin(), queued.end());
    play_collect_cue(tick_context(state), state.checks, ids);
    return R::next();
}

R room_seed(CoreState& state, TickFrame& frame) {
    if (auto* client = connected_client(state)) frame.room_seed = client->seed_name;
    return R::next();
}

// Without applied slot data there is no seed to arm a save state for.
R slot_data_gate(CoreState& state, TickFrame&) {
    if (!state.seed.slot_data_applied) return R::skip_to(15);
    return R::next();
}

// The receive cursor is bound first, so that the bingo state installed after it is the bound
// character's (the reconciler's step may have done both on this tick). The baseline is taken on
// the tick the save state can hold it and the player stands in the world: a flag set after it is
// the player's find.
R bind_bingo_and_baseline(CoreState& state, TickFrame& frame) {
    bind_receive_cursor(state);
    if (!frame.bingo_looked_up) bingo_lookup(tick_context(state), state.seed, state.receive, state.bingo);
    take_flag_poll_baseline(state.checks, state.seed, state.save, [&state] { write_save_state(state); });
    return R::next();
}

R inventory_pointer(CoreState&, TickFrame&) {
    detour::prime_inventory_ptr();
    return R::next();
}

R check_report(CoreState& state, TickFrame&) {
    report_checks(tick_context(state), state.checks);
    return R::next();
}

R tick_counter(CoreState& state, TickFrame&) {
    ++state.ticks.tick_counter;
    return R::next();
}

// The feature steps of the late tick: the expansion blessing (its change toasted at once), the
// parameter tweaks, the serpent hunter's row probe and wave effect, the flask, the merchant
// bells, auto-equip, the probes and the notification ticker.
R feature_steps(CoreState& state, TickFrame&) {
    if (auto text = lothe_blessing::tick()) state.toasts.push_owned(std::move(*text), core_clock_ms(state));
    no_weapon_reqs::apply();
    spell_slot_length::tick();
    serpent_hunter::probe_rows();
    serpent_hunter::tick(serpent_hunter::bar_state());
    no_equip_load::tick();
    no_fall_damage::tick();
    flask_step(tick_context(state), state.receive, state.session_start);
    // Bells handed in since the last frame, then their notices on screen and in the connection log.
    merchant_bells::vanilla_baseline();
    while (auto text = merchant_bells::take_next_notice()) {
        shared::core::log_rich(state.driver, tessary_rs::client::rich_text_from_str(*text));
        state.toasts.push_owned(std::move(*text), core_clock_ms(state));
    }
    auto_equip_step();
    tincture_probe::scan(state.clock);
    downstate_probe::tick(state.clock);
    boss_fight_probe::tick(state.clock);
    notif_ticker::apply();
    return R::next();
}

// The boss fight of this tick: the spear grant for the health bar shown, then the serpent
// hunter's fight line.
R boss_fight(CoreState& state, TickFrame& frame) {
    R granted = boss_grant_phase(tick_context(state), state.world, frame);
    serpent_hunter::probe_fight(serpent_hunter::bar_state());
    return granted;
}

// Notices for the player. The kept refusal stays up until acknowledged; the update check's notice
// is shown once per process, on the first tick in the world after the check left one.
R notices(CoreState& state, TickFrame&) {
    if (game::main_player() != 0) {
        show_kept_refusal(tick_context(state), state.seed);
        if (auto text = update_check::take_notice_to_show()) {
            state.toasts.push_owned(std::move(*text), core_clock_ms(state));
        }
    }
    return R::next();
}

// Fog walls come with their module; fast travel runs here. The configuration watch runs on every
// frame of the driver instead (`watch_config`), so that it also runs while there is no connection.
R fast_travel_and_fog_walls_phase(CoreState& state, TickFrame&) {
    if (game::main_player() != 0) fast_travel::tick();
    if (state.seed.seed_config && state.seed.seed_config->fog_walls && game::player_present()) {
        fogwall::tick(*state.seed.seed_config->fog_walls);
    }
    return R::next();
}

// The phases below take the parts of the session they use; these adapters hand each its parts.
// An adapter keeps its phase's name, so the table reads the same.

// Adapters of the delivery phases (received items, reconciler, start grants, key items).

R start_grants_phase(CoreState& state, TickFrame&) {
    return start_grants_phase(tick_context(state), state.session_start, state.world, state.seed,
                              [&state] { write_save_state(state); });
}

R receive_gate_phase(CoreState& state, TickFrame& frame) {
    return receive_gate_phase(tick_context(state), state.receive, state.save, state.world, frame,
                              [&state] { write_save_state(state); });
}

R received_items_phase(CoreState& state, TickFrame& frame) {
    return received_items_phase(tick_context(state), state.receive, state.session_start, state.seed, state.tobbin, frame,
                                [&state] { write_save_state(state); });
}

R receive_cursors_phase(CoreState& state, TickFrame& frame) { return receive_cursors_phase(state.receive, frame); }

// The cursor is handed to the writer when it moved; what the player is to hear about the client's
// files (a damaged one, writes that fail or work again) is said here too.
R save_write_phase(CoreState& state, TickFrame&) {
    R result = save_write_phase(state.receive, state.save, [&state] { write_save_state(state); });
    tell_file_notices(tick_context(state), state.save);
    return result;
}

R receive_status_phase(CoreState& state, TickFrame&) { return receive_status_phase(tick_context(state), state.receive); }

R reconciler_phase(CoreState& state, TickFrame& frame) {
    return reconciler_phase(tick_context(state), state.seed, state.world, state.session_start, state.receive, state.save,
                            frame, [&state] {
                                bind_receive_cursor(state);
                                bingo_lookup(tick_context(state), state.seed, state.receive, state.bingo);
                            });
}

R key_items_phase(CoreState& state, TickFrame& frame) {
    return key_items_phase(tick_context(state), state.receive, state.seed, frame);
}

// Adapters of the check and bingo phases (flag poll, check report, bingo progress, bounces).
PhaseResult bingo_board_gate_phase(CoreState& state, TickFrame&) {
    return bingo_board_gate_phase(tick_context(state), state.seed, state.bingo);
}
PhaseResult trap_link_broadcast_phase(CoreState& state, TickFrame&) {
    return trap_link_broadcast_phase(tick_context(state), state.seed, state.receive);
}
PhaseResult discovery_phase(CoreState& state, TickFrame& frame) {
    return discovery_phase(tick_context(state), state.seed, state.checks, frame);
}
PhaseResult flag_poll_phase(CoreState& state, TickFrame&) {
    return flag_poll_phase(tick_context(state), state.seed, state.checks, state.save, state.bingo,
                           [&state] { write_save_state(state); });
}
PhaseResult bingo_progress_phase(CoreState& state, TickFrame& frame) {
    return bingo_progress_phase(tick_context(state), state.seed, state.receive, state.bingo, state.checks,
                                [&state] { write_save_state(state); }, frame);
}
PhaseResult inbound_events_phase(CoreState& state, TickFrame&) {
    return inbound_events_phase(tick_context(state), state.seed);
}
PhaseResult death_link_phase(CoreState& state, TickFrame&) {
    return death_link_phase(tick_context(state), state.seed, state.receive, state.save,
                            [&state] { write_save_state(state); });
}

// Adapters of the world-edge and region phases.

R seed_change_phase(CoreState& state, TickFrame& frame) {
    return seed_change_phase(tick_context(state), state.seed, frame, [&state] { state.reset_per_seed_state(); });
}

R companion_sync_phase(CoreState& state, TickFrame& frame) {
    return companion_sync_phase(tick_context(state), state.tobbin, frame, [&state] { state.reset_per_seed_state(); });
}

R region_unlock_notices_phase(CoreState& state, TickFrame& frame) {
    return region_unlock_notices_phase(tick_context(state), state.seed, state.progression, frame);
}

R goal_status_phase(CoreState& state, TickFrame& frame) {
    return goal_status_phase(tick_context(state), state.seed, state.checks, state.receive, state.bingo,
                             state.progression, frame);
}

R region_progression_phase(CoreState& state, TickFrame& frame) {
    return region_progression_phase(tick_context(state), state.seed, state.receive, state.progression, state.world,
                                    frame);
}

R region_lines_phase(CoreState& state, TickFrame& frame) {
    return region_lines_phase(tick_context(state), state.seed, frame);
}

// The exit writes the bound character's cursor and lets go of it.
R world_edge_phase(CoreState& state, TickFrame&) {
    return world_edge_phase(tick_context(state), seed_reset_parts(state), state.save, state.world,
                            [&state] { unbind_receive_cursor(state); });
}

R in_world_passes_phase(CoreState& state, TickFrame&) {
    return in_world_passes_phase(tick_context(state), state.checks, state.world);
}

R start_item_backfill_phase(CoreState& state, TickFrame&) {
    return start_item_backfill_phase(tick_context(state), state.session_start, state.receive);
}

// Adapters of the seed and save-file phases (slot data, save arming and writing).

R slot_data_application_phase(CoreState& state, TickFrame& frame) {
    return slot_data_application_phase(tick_context(state), state.seed, state.save, state.checks, state.bingo, state.view, frame);
}

R feature_handshake_phase(CoreState& state, TickFrame&) {
    return feature_handshake_phase(tick_context(state), state.seed, state.bingo, state.tobbin);
}

R save_arming_phase(CoreState& state, TickFrame& frame) {
    return save_arming_phase(tick_context(state), state.save, state.receive, state.bingo, state.checks,
                             state.session_start, state.seed, frame);
}

R map_progression_tables_phase(CoreState& state, TickFrame& frame) {
    return map_progression_tables_phase(tick_context(state), state.seed, state.checks, frame);
}

constexpr std::array<Phase, 45> kPhases{{
    // First half.
    {1, "add-item hook", add_item_hook},
    {2, "warp hook", warp_hook_install},
    {3, "probes", probes},
    {4, "talk-command detour and hover probe", talk_detour_and_hover_probe},
    {5, "ability probe", ability_probe_switch},
    {6, "found checks", found_checks},
    {7, "room seed", room_seed},
    {8, "seed change", seed_change_phase},
    {9, "companion library sync", companion_sync_phase, true},
    {10, "bingo board gate", bingo_board_gate_phase, true},
    {11, "slot-data application", slot_data_application_phase},
    {12, "feature handshake", feature_handshake_phase},
    {13, "slot-data gate", slot_data_gate},
    {14, "save arming", save_arming_phase},
    {15, "map-progression tables", map_progression_tables_phase},
    {16, "start grants", start_grants_phase},
    {17, "inventory pointer", inventory_pointer},
    {18, "item reconciler", reconciler_phase},
    {19, "bind, bingo and flag-poll baseline", bind_bingo_and_baseline},
    {20, "receive-cursor repair and grant gate", receive_gate_phase},
    {21, "check report", check_report},
    {22, "received items", received_items_phase},
    // Second half.
    {23, "TrapLink broadcast", trap_link_broadcast_phase},
    {24, "receive cursors", receive_cursors_phase},
    {25, "region-unlock notices", region_unlock_notices_phase},
    {26, "save write", save_write_phase},
    {27, "receive status", receive_status_phase},
    {28, "shop and offline discovery", discovery_phase, false, true},
    {29, "tick counter", tick_counter},
    {30, "flag-poll block", flag_poll_phase, false, true},
    {31, "bingo progress", bingo_progress_phase, false, true},
    {32, "goal status", goal_status_phase},
    {33, "key items and great runes", key_items_phase},
    {34, "region progression", region_progression_phase},
    {35, "boss-grant weapon swap", boss_fight},
    {36, "region lines and RegionSync batch", region_lines_phase},
    {37, "inbound events", inbound_events_phase},
    {38, "incoming kill and DeathLink", death_link_phase},
    {39, "feature steps", feature_steps},
    {40, "scouts and hints", scouts_and_hints},
    {41, "world edge", world_edge_phase},
    {42, "in-world parameter passes", in_world_passes_phase},
    {43, "notices to toasts", notices},
    {44, "fast travel and fog walls", fast_travel_and_fog_walls_phase},
    {45, "start-item backfill", start_item_backfill_phase},
}};

}  // namespace

std::span<const Phase> phases() { return kPhases; }

void watch_config(CoreState& state) {
    // Until a connection sets it, the edits are measured against the settings the driver holds.
    config_watch::seed_baseline(state.driver.config.url, state.driver.config.slot, state.driver.config.password);
    auto outcome = config_watch::poll(state.clock.now());
    if (outcome.probes) {
        state.driver.config.probes = *outcome.probes;
        shared::probes::set_from_config(std::move(*outcome.probes));
        shared::probes::reset_logged();
        shared::probes::log_active_once(shared::probes::ProbeCatalogue);
    }
    // An edit to an unusable address is not connected to: the connection in force stays, and the
    // client window says why.
    if (outcome.unusable_url) {
        shared::core::report_unusable_address(state.driver, *outcome.unusable_url, "config hot-reload: ");
        ks_base::log::warn(kLogTarget, "config hot-reload: reconnect failed: {}",
                          shared::core::unusable_address_error(*outcome.unusable_url));
    }
    if (outcome.reconnect) {
        auto& s = *outcome.reconnect;
        if (auto started = shared::core::connect(state.driver, s.url, s.slot, std::move(s.password)); !started) {
            ks_base::log::warn(kLogTarget, "config hot-reload: reconnect failed: {}", started.error());
        }
    }
}

void run_phases(std::span<const Phase> table, CoreState& state, TickFrame& frame) {
    std::uint8_t resume_at = 0;
    for (const Phase& phase : table) {
        if (phase.number < resume_at) continue;
        PhaseResult result = phase.run(state, frame);
        shared::frame_trace::mark(phase.name);
        switch (result.kind) {
            case PhaseResult::Kind::next:
                break;
            case PhaseResult::Kind::end_frame:
                if (!phase.may_end_frame) {
                    ks_base::panic(fmt::format("core tick: phase {} ({}) may not end the frame", phase.number,
                                              phase.name));
                }
                return;
            case PhaseResult::Kind::skip_to:
                if (result.target <= phase.number) {
                    ks_base::panic(fmt::format("core tick: phase {} ({}) skipped back to phase {}", phase.number,
                                              phase.name, result.target));
                }
                resume_at = result.target;
                break;
        }
        if (phase.report_after) report_checks(tick_context(state), state.checks);
    }
}

void tick(CoreState& state) {
    TickFrame frame;
    state.ticks.shares_owed = std::exchange(state.ticks.shares_owed_next, 0);
    run_phases(phases(), state, frame);
}

bool take_share_turn(const TickContext& ctx, TickFrame& frame, OneOffShare work) {
    const auto bit = static_cast<std::uint8_t>(work);
    // Without its own claim a work gives way to a share already taken and to the claim of another.
    const bool owed = (ctx.ticks.shares_owed & bit) != 0;
    if (!owed && (frame.one_off_share_taken || (ctx.ticks.shares_owed & ~bit) != 0)) {
        ctx.ticks.shares_owed_next |= bit;
        return false;
    }
    frame.one_off_share_taken = true;
    return true;
}

bool take_share_turn(CoreState& state, TickFrame& frame, OneOffShare work) {
    return take_share_turn(tick_context(state), frame, work);
}

void write_save_state(CoreState& state) {
    write_save_state(state.save, state.receive, state.bingo, state.checks, state.session_start);
}

void bind_receive_cursor(CoreState& state) {
    bind_receive_cursor(state.save, state.receive, state.bingo, state.checks, state.session_start);
}

void unbind_receive_cursor(CoreState& state) {
    unbind_receive_cursor(state.save, state.receive, state.bingo, state.checks, state.session_start);
}

TickContext tick_context(CoreState& state) { return {state.driver, state.clock, state.toasts, state.ticks}; }

SeedResetParts seed_reset_parts(CoreState& state) {
    return {state.seed, state.session_start, state.checks, state.progression, state.view, state.tobbin};
}

tessary_rs::client::Client* connected_client(const TickContext& ctx) { return ctx.driver.connected_client(); }

tessary_rs::client::Client* connected_client(CoreState& state) {
    return state.driver.connected_client();
}

namespace {

std::uint64_t ms_since(const ks_base::Clock& clock, const TickState& ticks) {
    auto elapsed = clock.now() - ticks.started_at;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::uint64_t core_clock_ms(const TickContext& ctx) { return ms_since(ctx.clock, ctx.ticks); }

std::uint64_t core_clock_ms(const CoreState& state) { return ms_since(state.clock, state.ticks); }

}  // namespace kestrune_tessary::core
