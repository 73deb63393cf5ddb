#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/core/region_phases.hpp"

#include "kestrune_tessary/progression/ability_lock.hpp"
#include "kestrune_tessary/progression/region.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <utility>

#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/checks/honeblade_lots.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/integrations/ability_probe.hpp"
#include "kestrune_tessary/checks/mine_materials.hpp"
#include "kestrune_tessary/checks/minibaker.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/trap_frame.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/shops/shop_flags.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_icon.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "kestrune_tessary/shops/shop_repoint.hpp"
#include "kestrune_tessary/shops/shop_rows.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "kestrune_tessary/shops/shop_prices.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "kestrune_tessary/shops/shop_views.hpp"
#include "shared/crash_registries.hpp"
#include "shared/mod_stack.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/no_equip_load.hpp"
#include "kestrune_tessary/gameplay/no_fall_damage.hpp"
#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"
#include "kestrune_tessary/gameplay/notif_ticker.hpp"
#include "kestrune_tessary/gameplay/spell_slot_length.hpp"
#include "kestrune_tessary/gameplay/upgrade_cost.hpp"
#include "kestrune_tessary/gameplay/rune_rewards.hpp"
#include "kestrune_tessary/gameplay/runes.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/integrations/save_backup.hpp"
#include "kestrune_tessary/integrations/tobbin.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

namespace {

using R = PhaseResult;

constexpr std::string_view kDetourTarget = "kestrune_tessary::detour";

template <class Slot>
class Registry {
public:
    void set(Slot slot, SlotFn fn) {
        std::lock_guard lock(mutex_);
        slots_[static_cast<std::size_t>(slot)] = std::move(fn);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        for (auto& fn : slots_) fn = nullptr;
    }
    bool filled(Slot slot) {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(slots_[static_cast<std::size_t>(slot)]);
    }
    void run(Slot slot, CoreState& state) {
        std::lock_guard lock(mutex_);
        if (auto& fn = slots_[static_cast<std::size_t>(slot)]) fn(state);
    }
    // Every filled slot, in slot order.
    void run_all(CoreState& state) {
        std::lock_guard lock(mutex_);
        for (auto& fn : slots_) {
            if (fn) fn(state);
        }
    }

private:
    std::mutex mutex_;
    std::array<SlotFn, static_cast<std::size_t>(Slot::count)> slots_;
};

Registry<SeedResetSlot>& seed_resets() {
    static Registry<SeedResetSlot> r;
    return r;
}
Registry<RearmSlot>& rearms() {
    static Registry<RearmSlot> r;
    return r;
}
Registry<EntryCallSlot>& entry_calls() {
    static Registry<EntryCallSlot> r;
    return r;
}
Registry<InWorldPassSlot>& in_world_passes() {
    static Registry<InWorldPassSlot> r;
    return r;
}

// The edits on item-lot tables, which the host may reload some time after a world load.
constexpr std::array<RearmSlot, 4> kItemLotRearms{RearmSlot::check_lots, RearmSlot::placeholder_dressing,
                                                 RearmSlot::honeblade_repoint, RearmSlot::enemy_drop_reroll};

void stamp(std::uint8_t phase) {
    if (auto& fn = world_edge_services().stamp_world_edge) fn(phase);
}

// Lot styles and check states that the map-engine library shows belong to the world (or seed)
// being left.
void withdraw_map_pushes(CoreState& state) { seed_resets().run(SeedResetSlot::map_withdraw, state); }

void suppression_rearm_step(CoreState& state) {
    auto& rearm = state.world.suppression_rearm;
    if (!rearm.pending || rearm.stage >= 2) return;
    const std::uint64_t delay = kRearmDelaysMs[rearm.stage];
    const std::uint64_t now = core_clock_ms(state);
    if (now < rearm.entered_at_ms || now - rearm.entered_at_ms < delay) return;
    ++rearm.stage;
    if (rearm.stage >= 2) rearm.pending = false;
    for (RearmSlot slot : kItemLotRearms) rearms().run(slot, state);
    ks_base::log::info(kLogTarget, "suppression-rearm: delayed ItemLotParam verification at +{}ms after world edge",
                      delay);
}

}  // namespace

void register_seed_reset(SeedResetSlot slot, SlotFn fn) { seed_resets().set(slot, std::move(fn)); }
void register_rearm(RearmSlot slot, SlotFn fn) { rearms().set(slot, std::move(fn)); }
void register_entry_call(EntryCallSlot slot, SlotFn fn) { entry_calls().set(slot, std::move(fn)); }
void register_in_world_pass(InWorldPassSlot slot, SlotFn fn) { in_world_passes().set(slot, std::move(fn)); }

bool slot_filled(SeedResetSlot slot) { return seed_resets().filled(slot); }
bool slot_filled(RearmSlot slot) { return rearms().filled(slot); }
bool slot_filled(EntryCallSlot slot) { return entry_calls().filled(slot); }
bool slot_filled(InWorldPassSlot slot) { return in_world_passes().filled(slot); }

void clear_registries() {
    seed_resets().clear();
    rearms().clear();
    entry_calls().clear();
    in_world_passes().clear();
}

namespace {

// The shop passes: their latches re-arm at each world entry; the viewed-shop ledger starts over
// with each seed.
// The merchant shelves: native sale, preview texts, icons, repointed rows, hints and bells.
void register_merchant_shelf_slots() {
    register_seed_reset(SeedResetSlot::merchant_bells, [](CoreState&) { merchant_bells::reset_session(); });
    register_rearm(RearmSlot::shop_repoint, [](CoreState&) { shop_repoint::clear_latch(); });
    register_rearm(RearmSlot::shop_sell, [](CoreState&) { shop_sell::clear_done_latch(); });
    register_rearm(RearmSlot::shop_icon, [](CoreState&) { shop_icon::clear_done_latch(); });
    register_entry_call(EntryCallSlot::shop_hints, [](CoreState&) { shop_hints::reset_on_world_entry(); });
    register_entry_call(EntryCallSlot::shop_preview, [](CoreState&) { shop_preview::reset(); });
    register_in_world_pass(InWorldPassSlot::shop_sell, [](CoreState&) { shop_sell::tick(); });
    register_in_world_pass(InWorldPassSlot::shop_preview, [](CoreState&) { shop_preview::tick(); });
    register_in_world_pass(InWorldPassSlot::shop_preview_repaint, [](CoreState&) { shop_preview::repaint_on_shop_open(); });
    register_in_world_pass(InWorldPassSlot::shop_icon, [](CoreState&) { shop_icon::tick(); });
    register_in_world_pass(InWorldPassSlot::shop_repoint, [](CoreState&) { shop_repoint::tick(); });
}

void register_shop_slots() {
    // The old seed's request and its reply channel go; the next application brings a new one.
    register_seed_reset(SeedResetSlot::shop_scout, [](CoreState& state) {
        if (state.seed.seed_config) state.seed.seed_config->scout_request = ScoutRequest{.done = true};
    });
    register_seed_reset(SeedResetSlot::shop_views, [](CoreState&) { shop_views::reset(); });
    // Another seed's rolls, previews and icons must not outlive it: a seed without those tables
    // starts from none, as the drop rolls and check lots do. The game's rows its passes rewrote
    // are put back now, before the player can buy from them: the game does not read its shop
    // table again by itself, and the next seed's passes write only the rows that seed names.
    register_seed_reset(SeedResetSlot::shop_tables, [](CoreState&) {
        shop_stock::reset_for_seed();
        shop_preview::reset_for_seed();
        shop_icon::reset_for_seed();
        shop_prices::reset_for_seed();
        shop_flags::reset_for_seed();
        shop_sell::reset_for_seed();
        shop_repoint::reset_for_seed();
        minibaker::configure(0);
        shop_rows::put_back_originals();
    });
    register_rearm(RearmSlot::shop_prices, [](CoreState&) { shop_prices::rearm(); });
    register_rearm(RearmSlot::shop_stock, [](CoreState&) { shop_stock::rearm(); });
    register_rearm(RearmSlot::stock_flags, [](CoreState&) { shop_flags::rearm_write_pass(); });
    register_rearm(RearmSlot::capital_release_rekey, [](CoreState&) { shop_flags::rearm_release_rekey(); });
    register_in_world_pass(InWorldPassSlot::stock_flags, [](CoreState&) { shop_flags::write_stock_flags({}); });
    register_in_world_pass(InWorldPassSlot::capital_release_rekey,
                           [](CoreState&) { shop_flags::rekey_capital_release(); });
    register_in_world_pass(InWorldPassSlot::shop_stock, [](CoreState&) { shop_stock::apply_reroll(); });
    register_in_world_pass(InWorldPassSlot::shop_prices, [](CoreState&) { shop_prices::apply(); });
    register_merchant_shelf_slots();
}

// The parameter tweaks: a world entry's load may put every table back, so each writes again.
void register_parameter_tweak_slots() {
    register_rearm(RearmSlot::upgrade_cost, [](CoreState&) { upgrade_cost::rearm(); });
    register_rearm(RearmSlot::notification_ticker, [](CoreState&) { notif_ticker::clear_latch(); });
    register_rearm(RearmSlot::no_weapon_requirements, [](CoreState&) { no_weapon_reqs::clear_latch(); });
    register_rearm(RearmSlot::spell_slot_length, [](CoreState&) { spell_slot_length::clear_latch(); });
    register_rearm(RearmSlot::no_equip_load, [](CoreState&) { no_equip_load::clear_latches(); });
    register_rearm(RearmSlot::no_fall_damage, [](CoreState&) { no_fall_damage::clear_latch(); });
    register_in_world_pass(InWorldPassSlot::upgrade_cost, [](CoreState&) { upgrade_cost::flatten_regular_upgrades(); });
}

// The session's own per-seed tables that the slot-data application rebuilds.
void register_session_table_slots() {
    register_seed_reset(SeedResetSlot::region_config, [](CoreState& state) {
        if (state.seed.seed_config) {
            state.seed.seed_config->region_locks = {};
            state.seed.seed_config->fog_walls.reset();
        }
        state.progression.region_locks.reset();
    });
}

}  // namespace

void register_feature_slots() {
    // The synthetic check goods are named first of the in-world passes.
    register_in_world_pass(InWorldPassSlot::goods_names, [](CoreState&) { fmg_inject::swap_goods_names(); });
    register_session_table_slots();
    register_seed_reset(SeedResetSlot::keyitems, [](CoreState& state) {
        keyitems::reset_state();
        state.session_start.reconcile_feed = ReconcileFeed{};
    });
    key_item_lookups().key_item_flag_ids = [](std::string_view name) { return keyitems::key_item_flag_ids(name); };
    key_item_lookups().is_honeblade = [](std::string_view name) { return keyitems::is_honeblade(name); };
    flag_poll_lookups().newly_set_snapshot = [] { return keyitems::newly_set_snapshot(); };
    register_shop_slots();
    register_entry_call(EntryCallSlot::scaling, [](CoreState&) { scaling::reset_on_warp(); });
    register_rearm(RearmSlot::goal_gate, [](CoreState&) { region::rearm_goal_gate(); });
    register_entry_call(EntryCallSlot::held_runes, [](CoreState&) {
        runes::read_held(fmt::format("at world edge (epoch {})", detour::inventory_ptr_state().current_epoch));
    });
    register_rearm(RearmSlot::rune_reward_scaling, [](CoreState&) { rune_rewards::reset_applied_tier(); });
    register_rearm(RearmSlot::blessing_ladder, [](CoreState&) { lothe_blessing::reset_synced_pair(); });
    register_parameter_tweak_slots();
    // Last of the in-world passes; its area text is toasted at once.
    register_in_world_pass(InWorldPassSlot::scaling, [](CoreState& state) {
        if (auto text = scaling::tick()) state.toasts.push_owned(std::move(*text), core_clock_ms(state));
    });
    register_trap_overlay_steps();
    register_overlay_slots();
    register_seed_reset(SeedResetSlot::companion, [](CoreState& state) { tobbin::reset_to_vanilla(state.tobbin); });
    register_seed_reset(SeedResetSlot::region_unlock_notices, [](CoreState&) { region::reset_unlock_notices(); });
    register_overlay_step(OverlaySlot::respec_notice,
                          [](CoreState&, const OverlayStepInput&) { return respec::take_pending_notice(); });
    register_seed_reset(SeedResetSlot::bingo, [](CoreState&) { bingo_state::rebuild_id_set(nullptr); });
    register_seed_reset(SeedResetSlot::sweep_watch,
                        [](CoreState& state) { state.checks.flag_poll.sweep_watch = ks_logic::sweep_watch::SweepWatchState{}; });
    // An award paid before the flag poll's baseline would land in the baseline and never be
    // reported; the pass waits for it.
    register_in_world_pass(InWorldPassSlot::death_award_sweep, [](CoreState& state) {
        if (state.checks.flag_poll_baseline_held) death_award_sweep::pay_missed_awards();
    });
    // The item-lot edits and the key vendor row.
    register_rearm(RearmSlot::check_lots, [](CoreState&) { check_lots::clear_neutralise_latch(); });
    register_rearm(RearmSlot::placeholder_dressing, [](CoreState&) { check_lots::clear_dressing_latch(); });
    register_rearm(RearmSlot::honeblade_repoint, [](CoreState&) { honeblade_lots::clear_latch(); });
    register_rearm(RearmSlot::enemy_drop_reroll, [](CoreState&) { enemy_drops::clear_latch(); });
    register_rearm(RearmSlot::mine_material_reroll, [](CoreState&) { mine_materials::clear_latch(); });
    register_in_world_pass(InWorldPassSlot::enemy_drops, [](CoreState&) { enemy_drops::reroll(); });
    register_in_world_pass(InWorldPassSlot::mine_materials, [](CoreState&) { mine_materials::reroll(); });
    register_in_world_pass(InWorldPassSlot::check_lots, [](CoreState&) { check_lots::neutralise(); });
    register_in_world_pass(InWorldPassSlot::honeblade_repoint, [](CoreState&) { honeblade_lots::apply_repoint(); });
    register_in_world_pass(InWorldPassSlot::placeholder_dressing, [](CoreState&) { check_lots::dress_placeholder(); });
    register_in_world_pass(InWorldPassSlot::key_vendor_row, [](CoreState&) { minibaker::reserve_key_vendor_row(); });
    // The hover probe's recording stops at each world entry and its frame log runs in the world.
    register_entry_call(EntryCallSlot::hover_probe, [](CoreState&) { hover_probe::reset_frame(); });
    register_in_world_pass(InWorldPassSlot::hover_probe, [](CoreState&) { hover_probe::log_frame(); });
    register_entry_call(EntryCallSlot::ability_probe, [](CoreState&) { ability_probe::take_state(); });
    register_in_world_pass(InWorldPassSlot::ability_probe, [](CoreState&) { ability_probe::run(); });
    // The ability lock: its sets per seed, the heal lock forced after each world entry.
    register_seed_reset(SeedResetSlot::ability_lock, [](CoreState&) { ability_lock::reset(); });
    register_rearm(RearmSlot::ability_lock, [](CoreState&) { ability_lock::force_heal_renewal(); });
    register_overlay_step(OverlaySlot::ability_lock, [](CoreState&, const OverlayStepInput& in) {
        ability_lock::tick(in.now);
        return std::optional<std::string>{};
    });
    register_world_progression_slots();
}

void run_seed_reset(SeedResetSlot slot, CoreState& state) { seed_resets().run(slot, state); }

WorldEdgeServices& world_edge_services() {
    static WorldEdgeServices services{
        .stamp_world_edge = [](std::uint8_t phase) { shared::crash_handler::stamp_world_edge(phase); },
        .icon_override_status = [] { return shared::mod_stack::icon_override_status(); },
        .save_backup_warning = [] { return save_backup::warn_failed(); },
    };
    return services;
}

void invalidate_tracker_views(CoreState& state) {
    ++state.view.tracker_cache.generation;
    ++state.view.probe_panel.generation;
}

void world_exit(CoreState& state) {
    invalidate_tracker_views(state);
    withdraw_map_pushes(state);
    // A pin hovered after this belongs to another world (or none): the recording ends here.
    state.view.map_pin_recorder.stop();
    stamp(0);
    // Writes the bound character's cursor, then lets go of it: the next character to load may be
    // another one.
    unbind_receive_cursor(state.save, state.receive, state.bingo, state.checks, state.session_start);
    // The write just made holds all an unbound session has to say: the cursor check of the
    // following ticks must not write the same record again and again at the menu.
    state.save.last_saved_cursor = 0;
    if (reconcile_io::clear_refusal_if_rearmable()) state.session_start.reconcile_armed = false;
    reconcile_io::note_world_exit();
    const std::uint64_t epoch = detour::advance_inventory_epoch();
    ks_base::log::info(kDetourTarget,
                      "inventory-ptr: retired at world exit (epoch {}) -- menu-time ticks now read has_inventory=false",
                      epoch);
    state.world.in_world = false;
}

void world_entry(CoreState& state) {
    invalidate_tracker_views(state);
    withdraw_map_pushes(state);
    stamp(1);
    state.world.suppression_rearm = SuppressionRearm{core_clock_ms(state), 0, true};

    const std::uint64_t now = core_clock_ms(state);
    const auto& services = world_edge_services();
    if (!state.world.icon_toast_shown && services.icon_override_status && services.icon_override_status() == 2) {
        state.world.icon_toast_shown = true;
        state.toasts.push_str(kIconOverrideToast, now);
    }
    if (!state.world.backup_toast_shown && services.save_backup_warning) {
        if (auto text = services.save_backup_warning()) {
            state.world.backup_toast_shown = true;
            state.toasts.push_owned(std::move(*text), now);
        }
    }

    rearms().run_all(state);
    detour::retire_inventory_ptr_at_world_edge();
    entry_calls().run_all(state);
    state.world.in_world = true;
}

PhaseResult seed_change_phase(CoreState& state, TickFrame& frame) {
    if (!state.seed.slot_data_applied || !state.seed.parsed_seed) return R::next();
    if (connected_client(state) == nullptr || !frame.room_seed || frame.room_seed->empty()) return R::next();
    if (*frame.room_seed == *state.seed.parsed_seed) return R::next();
    ks_base::log::warn(kLogTarget, "seed change detected (parsed {} -> room {}) -- rebuilding per-seed state",
                      *state.seed.parsed_seed, *frame.room_seed);
    reconcile_io::disarm_on_room_change(*frame.room_seed);
    state.reset_per_seed_state();
    return R::next();
}

PhaseResult companion_sync_phase(CoreState& state, TickFrame& frame) {
    tobbin::StepInputs inputs;
    inputs.now_ms = core_clock_ms(state);
    if (auto* client = connected_client(state)) {
        // Kept for every seed, with or without companion options: it is what tells a change of
        // slot inside the same room.
        inputs.connected = tobbin::StepInputs::Connected{};
        auto& connected = *inputs.connected;
        connected.identity = fmt::format("{}:{}", frame.room_seed.value_or(client->seed_name), client->slot);
        connected.slot_data = &*client->slot_data;
        connected.received_count = client->received_items.size();
        connected.received_item = [client](std::uint64_t i) { return client->received_items[i].item.item.id; };
    }
    const bool go_on = tobbin::step(state.tobbin, inputs, state.toasts, [&state] { state.reset_per_seed_state(); });
    return go_on ? R::next() : R::end_frame();
}

PhaseResult world_edge_phase(CoreState& state, TickFrame&) {
    const bool present = game::player_present();
    // A frame without the player that no tick saw (the driver held the tick back) still counts:
    // the character may have been switched through the title menu meanwhile. That exit lies
    // before this tick; the player present now has entered after it, in this same tick, or a
    // character bound in this tick (its binding runs before this phase) would stay marked out of
    // the world, and its own trip to the title menu would then pass without an exit to unbind it.
    const bool exit_unseen = std::exchange(state.world.world_exit_noted, false);
    if (state.world.in_world && (!present || exit_unseen)) world_exit(state);
    // An entry waits for a slot-data application under way: what the entry does (the catch-up's
    // tally, the in-world passes) belongs to the seed, as when the seed applies on the entry's tick.
    const bool applying = state.seed.slot_data_run != nullptr && !state.seed.slot_data_applied;
    if (!state.world.in_world && present && !applying) world_entry(state);
    return R::next();
}

PhaseResult in_world_passes_phase(CoreState& state, TickFrame&) {
    if (!state.world.in_world) return R::next();
    suppression_rearm_step(state);
    in_world_passes().run_all(state);
    return R::next();
}

}  // namespace kestrune_tessary::core
