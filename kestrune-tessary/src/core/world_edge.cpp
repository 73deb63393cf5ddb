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

template <class Slot, class Fn>
class Registry {
public:
    void set(Slot slot, Fn fn) {
        std::lock_guard lock(mutex_);
        slots_[static_cast<std::size_t>(slot)] = std::move(fn);
    }
    void clear_for_tests() {
        std::lock_guard lock(mutex_);
        for (auto& fn : slots_) fn = nullptr;
    }
    bool filled_for_tests(Slot slot) {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(slots_[static_cast<std::size_t>(slot)]);
    }
    template <class... Args>
    void run(Slot slot, const Args&... args) {
        std::lock_guard lock(mutex_);
        if (auto& fn = slots_[static_cast<std::size_t>(slot)]) fn(args...);
    }
    // Every filled slot, in slot order.
    template <class... Args>
    void run_all(const Args&... args) {
        std::lock_guard lock(mutex_);
        for (auto& fn : slots_) {
            if (fn) fn(args...);
        }
    }

private:
    std::mutex mutex_;
    std::array<Fn, static_cast<std::size_t>(Slot::count)> slots_;
};

Registry<SeedResetSlot, SeedResetFn>& seed_resets() {
    static Registry<SeedResetSlot, SeedResetFn> r;
    return r;
}
Registry<RearmSlot, WorldEntryFn>& rearms() {
    static Registry<RearmSlot, WorldEntryFn> r;
    return r;
}
Registry<EntryCallSlot, WorldEntryFn>& entry_calls() {
    static Registry<EntryCallSlot, WorldEntryFn> r;
    return r;
}
Registry<InWorldPassSlot, InWorldPassFn>& in_world_passes() {
    static Registry<InWorldPassSlot, InWorldPassFn> r;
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
void withdraw_map_pushes(const SeedResetParts& parts) { seed_resets().run(SeedResetSlot::map_withdraw, parts); }

void suppression_rearm_step(const TickContext& ctx, WorldEdgeState& world) {
    auto& rearm = world.suppression_rearm;
    if (!rearm.pending || rearm.stage >= 2) return;
    const std::uint64_t delay = kRearmDelaysMs[rearm.stage];
    const std::uint64_t now = core_clock_ms(ctx);
    if (now < rearm.entered_at_ms || now - rearm.entered_at_ms < delay) return;
    ++rearm.stage;
    if (rearm.stage >= 2) rearm.pending = false;
    for (RearmSlot slot : kItemLotRearms) rearms().run(slot);
    ks_base::log::info(kLogTarget, "suppression-rearm: delayed ItemLotParam verification at +{}ms after world edge",
                      delay);
}

}  // namespace

void register_seed_reset(SeedResetSlot slot, SeedResetFn fn) { seed_resets().set(slot, std::move(fn)); }
void register_rearm(RearmSlot slot, WorldEntryFn fn) { rearms().set(slot, std::move(fn)); }
void register_entry_call(EntryCallSlot slot, WorldEntryFn fn) { entry_calls().set(slot, std::move(fn)); }
void register_in_world_pass(InWorldPassSlot slot, InWorldPassFn fn) { in_world_passes().set(slot, std::move(fn)); }

namespace test_support {

bool slot_filled(SeedResetSlot slot) { return seed_resets().filled_for_tests(slot); }
bool slot_filled(RearmSlot slot) { return rearms().filled_for_tests(slot); }
bool slot_filled(EntryCallSlot slot) { return entry_calls().filled_for_tests(slot); }
bool slot_filled(InWorldPassSlot slot) { return in_world_passes().filled_for_tests(slot); }

void clear_registries() {
    seed_resets().clear_for_tests();
    rearms().clear_for_tests();
    entry_calls().clear_for_tests();
    in_world_passes().clear_for_tests();
}

}  // namespace test_support

namespace {

// The shop passes: their latches re-arm at each world entry; the viewed-shop ledger starts over
// with each seed.
// The merchant shelves: native sale, preview texts, icons, repointed rows, hints and bells.
void register_merchant_shelf_slots() {
    register_seed_reset(SeedResetSlot::merchant_bells, [](const SeedResetParts&) { merchant_bells::reset_session(); });
    register_rearm(RearmSlot::shop_repoint, [] { shop_repoint::clear_latch(); });
    register_rearm(RearmSlot::shop_sell, [] { shop_sell::clear_done_latch(); });
    register_rearm(RearmSlot::shop_icon, [] { shop_icon::clear_done_latch(); });
    register_entry_call(EntryCallSlot::shop_hints, [] { shop_hints::reset_on_world_entry(); });
    register_entry_call(EntryCallSlot::shop_preview, [] { shop_preview::reset(); });
    register_in_world_pass(InWorldPassSlot::shop_sell, [](const auto&...) { shop_sell::tick(); });
    register_in_world_pass(InWorldPassSlot::shop_preview, [](const auto&...) { shop_preview::tick(); });
    register_in_world_pass(InWorldPassSlot::shop_preview_repaint, [](const auto&...) { shop_preview::repaint_on_shop_open(); });
    register_in_world_pass(InWorldPassSlot::shop_icon, [](const auto&...) { shop_icon::tick(); });
    register_in_world_pass(InWorldPassSlot::shop_repoint, [](const auto&...) { shop_repoint::tick(); });
}

void register_shop_slots() {
    // The old seed's request and its reply channel go; the next application brings a new one.
    register_seed_reset(SeedResetSlot::shop_scout, [](const SeedResetParts& parts) {
        if (parts.seed.seed_config) parts.seed.seed_config->scout_request = ScoutRequest{.done = true};
    });
    register_seed_reset(SeedResetSlot::shop_views, [](const SeedResetParts&) { shop_views::reset(); });
    // Another seed's rolls, previews and icons must not outlive it: a seed without those tables
    // starts from none, as the drop rolls and check lots do. The game's rows its passes rewrote
    // are put back now, before the player can buy from them: the game does not read its shop
    // table again by itself, and the next seed's passes write only the rows that seed names.
    register_seed_reset(SeedResetSlot::shop_tables, [](const SeedResetParts&) {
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
    register_rearm(RearmSlot::shop_prices, [] { shop_prices::rearm(); });
    register_rearm(RearmSlot::shop_stock, [] { shop_stock::rearm(); });
    register_rearm(RearmSlot::stock_flags, [] { shop_flags::rearm_write_pass(); });
    register_rearm(RearmSlot::capital_release_rekey, [] { shop_flags::rearm_release_rekey(); });
    register_in_world_pass(InWorldPassSlot::stock_flags, [](const auto&...) { shop_flags::write_stock_flags({}); });
    register_in_world_pass(InWorldPassSlot::capital_release_rekey,
                           [](const auto&...) { shop_flags::rekey_capital_release(); });
    register_in_world_pass(InWorldPassSlot::shop_stock, [](const auto&...) { shop_stock::apply_reroll(); });
    register_in_world_pass(InWorldPassSlot::shop_prices, [](const auto&...) { shop_prices::apply(); });
    register_merchant_shelf_slots();
}

// The parameter tweaks: a world entry's load may put every table back, so each writes again.
void register_parameter_tweak_slots() {
    register_rearm(RearmSlot::upgrade_cost, [] { upgrade_cost::rearm(); });
    register_rearm(RearmSlot::notification_ticker, [] { notif_ticker::clear_latch(); });
    register_rearm(RearmSlot::no_weapon_requirements, [] { no_weapon_reqs::clear_latch(); });
    register_rearm(RearmSlot::spell_slot_length, [] { spell_slot_length::clear_latch(); });
    register_rearm(RearmSlot::no_equip_load, [] { no_equip_load::clear_latches(); });
    register_rearm(RearmSlot::no_fall_damage, [] { no_fall_damage::clear_latch(); });
    register_in_world_pass(InWorldPassSlot::upgrade_cost, [](const auto&...) { upgrade_cost::flatten_regular_upgrades(); });
}

// The session's own per-seed tables that the slot-data application rebuilds.
void register_session_table_slots() {
    register_seed_reset(SeedResetSlot::region_config, [](const SeedResetParts& parts) {
        if (parts.seed.seed_config) {
            parts.seed.seed_config->region_locks = {};
            parts.seed.seed_config->fog_walls.reset();
        }
        parts.progression.region_locks.reset();
    });
}

}  // namespace

void register_feature_slots() {
    // The synthetic check goods are named first of the in-world passes.
    register_in_world_pass(InWorldPassSlot::goods_names, [](const auto&...) { fmg_inject::swap_goods_names(); });
    register_session_table_slots();
    register_seed_reset(SeedResetSlot::keyitems, [](const SeedResetParts& parts) {
        keyitems::reset_state();
        parts.session_start.reconcile_feed = ReconcileFeed{};
    });
    key_item_lookups().key_item_flag_ids = [](std::string_view name) { return keyitems::key_item_flag_ids(name); };
    key_item_lookups().is_honeblade = [](std::string_view name) { return keyitems::is_honeblade(name); };
    flag_poll_lookups().newly_set_snapshot = [] { return keyitems::newly_set_snapshot(); };
    register_shop_slots();
    register_entry_call(EntryCallSlot::scaling, [] { scaling::reset_on_warp(); });
    register_rearm(RearmSlot::goal_gate, [] { region::rearm_goal_gate(); });
    register_entry_call(EntryCallSlot::held_runes, [] {
        runes::read_held(fmt::format("at world edge (epoch {})", detour::inventory_ptr_state().current_epoch));
    });
    register_rearm(RearmSlot::rune_reward_scaling, [] { rune_rewards::reset_applied_tier(); });
    register_rearm(RearmSlot::blessing_ladder, [] { lothe_blessing::reset_synced_pair(); });
    register_parameter_tweak_slots();
    // Last of the in-world passes; its area text is toasted at once.
    register_in_world_pass(InWorldPassSlot::scaling, [](const TickContext& ctx, const CheckState&) {
        if (auto text = scaling::tick()) ctx.toasts.push_owned(std::move(*text), core_clock_ms(ctx));
    });
    register_trap_overlay_steps();
    register_overlay_slots();
    register_seed_reset(SeedResetSlot::companion, [](const SeedResetParts& parts) { tobbin::reset_to_vanilla(parts.tobbin); });
    register_seed_reset(SeedResetSlot::region_unlock_notices, [](const SeedResetParts&) { region::reset_unlock_notices(); });
    register_overlay_step(OverlaySlot::respec_notice,
                          [](auto&, const OverlayStepInput&) { return respec::take_pending_notice(); });
    register_seed_reset(SeedResetSlot::bingo, [](const SeedResetParts&) { bingo_state::rebuild_id_set(nullptr); });
    register_seed_reset(SeedResetSlot::sweep_watch,
                        [](const SeedResetParts& parts) { parts.checks.flag_poll.sweep_watch = ks_logic::sweep_watch::SweepWatchState{}; });
    // An award paid before the flag poll's baseline would land in the baseline and never be
    // reported; the pass waits for it.
    register_in_world_pass(InWorldPassSlot::death_award_sweep, [](const TickContext&, const CheckState& checks) {
        if (checks.flag_poll_baseline_held) death_award_sweep::pay_missed_awards();
    });
    // The item-lot edits and the key vendor row.
    register_rearm(RearmSlot::check_lots, [] { check_lots::clear_neutralise_latch(); });
    register_rearm(RearmSlot::placeholder_dressing, [] { check_lots::clear_dressing_latch(); });
    register_rearm(RearmSlot::honeblade_repoint, [] { honeblade_lots::clear_latch(); });
    register_rearm(RearmSlot::enemy_drop_reroll, [] { enemy_drops::clear_latch(); });
    register_rearm(RearmSlot::mine_material_reroll, [] { mine_materials::clear_latch(); });
    register_in_world_pass(InWorldPassSlot::enemy_drops, [](const auto&...) { enemy_drops::reroll(); });
    register_in_world_pass(InWorldPassSlot::mine_materials, [](const auto&...) { mine_materials::reroll(); });
    register_in_world_pass(InWorldPassSlot::check_lots, [](const auto&...) { check_lots::neutralise(); });
    register_in_world_pass(InWorldPassSlot::honeblade_repoint, [](const auto&...) { honeblade_lots::apply_repoint(); });
    register_in_world_pass(InWorldPassSlot::placeholder_dressing, [](const auto&...) { check_lots::dress_placeholder(); });
    register_in_world_pass(InWorldPassSlot::key_vendor_row, [](const auto&...) { minibaker::reserve_key_vendor_row(); });
    // The hover probe's recording stops at each world entry and its frame log runs in the world.
    register_entry_call(EntryCallSlot::hover_probe, [] { hover_probe::reset_frame(); });
    register_in_world_pass(InWorldPassSlot::hover_probe, [](const auto&...) { hover_probe::log_frame(); });
    register_entry_call(EntryCallSlot::ability_probe, [] { ability_probe::take_state(); });
    register_in_world_pass(InWorldPassSlot::ability_probe, [](const auto&...) { ability_probe::run(); });
    // The ability lock: its sets per seed, the heal lock forced after each world entry.
    register_seed_reset(SeedResetSlot::ability_lock, [](const SeedResetParts&) { ability_lock::reset(); });
    register_rearm(RearmSlot::ability_lock, [] { ability_lock::force_heal_renewal(); });
    register_overlay_step(OverlaySlot::ability_lock, [](auto&, const OverlayStepInput& in) {
        ability_lock::tick(in.now);
        return std::optional<std::string>{};
    });
    register_world_progression_slots();
}

void run_seed_reset(SeedResetSlot slot, const SeedResetParts& parts) { seed_resets().run(slot, parts); }

WorldEdgeServices& world_edge_services() {
    static WorldEdgeServices services{
        .stamp_world_edge = [](std::uint8_t phase) { shared::crash_handler::stamp_world_edge(phase); },
        .icon_override_status = [] { return shared::mod_stack::icon_override_status(); },
        .save_backup_warning = [] { return save_backup::warn_failed(); },
    };
    return services;
}

void invalidate_tracker_views(OverlayViewState& view) {
    ++view.tracker_cache.generation;
    ++view.probe_panel.generation;
}

void note_frame_out_of_world(WorldEdgeState& world) {
    // A pointer into the inventory of the character that left must not be used again, even
    // before a tick has taken the exit: the next character may already be loaded when the
    // next tick runs, and the tick primes its pointer afresh once the epoch has moved on.
    if (world.in_world && !world.world_exit_noted) detour::advance_inventory_epoch();
    world.world_exit_noted = true;
}

void world_exit(const SeedResetParts& parts, SaveFileState& save, WorldEdgeState& world,
                const std::function<void()>& release_cursor) {
    invalidate_tracker_views(parts.view);
    withdraw_map_pushes(parts);
    // A pin hovered after this belongs to another world (or none): the recording ends here.
    parts.view.map_pin_recorder.stop();
    stamp(0);
    // Writes the bound character's cursor, then lets go of it: the next character to load may be
    // another one.
    release_cursor();
    // The write just made holds all an unbound session has to say: the cursor check of the
    // following ticks must not write the same record again and again at the menu.
    save.last_saved_cursor = 0;
    if (reconcile_io::clear_refusal_if_rearmable()) parts.session_start.reconcile_armed = false;
    reconcile_io::note_world_exit();
    const std::uint64_t epoch = detour::advance_inventory_epoch();
    ks_base::log::info(kDetourTarget,
                      "inventory-ptr: retired at world exit (epoch {}) -- menu-time ticks now read has_inventory=false",
                      epoch);
    world.in_world = false;
}

void world_entry(const TickContext& ctx, const SeedResetParts& parts, WorldEdgeState& world) {
    invalidate_tracker_views(parts.view);
    withdraw_map_pushes(parts);
    stamp(1);
    world.suppression_rearm = SuppressionRearm{core_clock_ms(ctx), 0, true};

    const std::uint64_t now = core_clock_ms(ctx);
    const auto& services = world_edge_services();
    if (!world.icon_toast_shown && services.icon_override_status && services.icon_override_status() == 2) {
        world.icon_toast_shown = true;
        ctx.toasts.push_str(kIconOverrideToast, now);
    }
    if (!world.backup_toast_shown && services.save_backup_warning) {
        if (auto text = services.save_backup_warning()) {
            world.backup_toast_shown = true;
            ctx.toasts.push_owned(std::move(*text), now);
        }
    }

    rearms().run_all();
    detour::retire_inventory_ptr_at_world_edge();
    entry_calls().run_all();
    world.in_world = true;
}

PhaseResult seed_change_phase(const TickContext& ctx, const SeedTables& seed, const TickFrame& frame,
                              const std::function<void()>& reset_per_seed) {
    if (!seed.slot_data_applied || !seed.parsed_seed) return R::next();
    if (connected_client(ctx) == nullptr || !frame.room_seed || frame.room_seed->empty()) return R::next();
    if (*frame.room_seed == *seed.parsed_seed) return R::next();
    ks_base::log::warn(kLogTarget, "seed change detected (parsed {} -> room {}) -- rebuilding per-seed state",
                      *seed.parsed_seed, *frame.room_seed);
    reconcile_io::disarm_on_room_change(*frame.room_seed);
    reset_per_seed();
    return R::next();
}

PhaseResult companion_sync_phase(const TickContext& ctx, ks_logic::tobbin::TobbinSyncState& tobbin,
                                 const TickFrame& frame, const std::function<void()>& reset_per_seed) {
    tobbin::StepInputs inputs;
    inputs.now_ms = core_clock_ms(ctx);
    if (auto* client = connected_client(ctx)) {
        // Kept for every seed, with or without companion options: it is what tells a change of
        // slot inside the same room.
        inputs.connected = tobbin::StepInputs::Connected{};
        auto& connected = *inputs.connected;
        connected.identity = fmt::format("{}:{}", frame.room_seed.value_or(client->seed_name), client->slot);
        connected.slot_data = &*client->slot_data;
        connected.received_count = client->received_items.size();
        connected.received_item = [client](std::uint64_t i) { return client->received_items[i].item.item.id; };
    }
    const bool go_on = tobbin::step(tobbin, inputs, ctx.toasts, reset_per_seed);
    return go_on ? R::next() : R::end_frame();
}

PhaseResult world_edge_phase(const TickContext& ctx, const SeedResetParts& parts, SaveFileState& save,
                             WorldEdgeState& world, const std::function<void()>& release_cursor) {
    const bool present = game::player_present();
    // A frame without the player that no tick saw (the driver held the tick back) still counts:
    // the character may have been switched through the title menu meanwhile. That exit lies
    // before this tick; the player present now has entered after it, in this same tick, or a
    // character bound in this tick (its binding runs before this phase) would stay marked out of
    // the world, and its own trip to the title menu would then pass without an exit to unbind it.
    const bool exit_unseen = std::exchange(world.world_exit_noted, false);
    if (world.in_world && (!present || exit_unseen)) world_exit(parts, save, world, release_cursor);
    // An entry waits for a slot-data application under way: what the entry does (the catch-up's
    // tally, the in-world passes) belongs to the seed, as when the seed applies on the entry's tick.
    const bool applying = parts.seed.slot_data_run != nullptr && !parts.seed.slot_data_applied;
    if (!world.in_world && present && !applying) world_entry(ctx, parts, world);
    return R::next();
}

PhaseResult in_world_passes_phase(const TickContext& ctx, const CheckState& checks, WorldEdgeState& world) {
    if (!world.in_world) return R::next();
    suppression_rearm_step(ctx, world);
    in_world_passes().run_all(ctx, checks);
    return R::next();
}

}  // namespace kestrune_tessary::core
