#pragma once
// The world edge and the per-seed steps of the core tick: the seed-change and slot triggers, the
// watch of the edge between being in the world and not (leaving persists and unbinds the
// character; entering re-arms the features' one-shot parameter edits and schedules a delayed
// second look at the item-lot edits), and the parameter passes that run while the player is in
// the world.
//
// Feature modules take part through fixed slots: the per-seed reset, the world-entry re-arm, the
// world-entry calls and the in-world passes run their slots in the order the enums below give,
// whatever the order in which the modules register. Start-up fills every slot declared here.
//
// Log target: "kestrune_tessary::core" (the epoch line at world exit: "kestrune_tessary::detour").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/progression_state.hpp"
#include "kestrune_tessary/core/save_file_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/session_start_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "kestrune_tessary/core/world_edge_state.hpp"
#include "ks_logic/integrations/tobbin.hpp"

namespace kestrune_tessary::core {

// Feature resets of the per-seed reset, in the order it calls them.
enum class SeedResetSlot : std::uint8_t {
    map_withdraw,             // map-engine lot styles and check states withdrawn
    keyitems,                 // keyitems::reset_state
    ability_lock,             // ability_lock::reset
    companion,                // tobbin::reset_to_vanilla (the identity is cleared by the core)
    region_unlock_notices,    // region::reset_unlock_notices
    region_sync,              // region_sync::reset
    region_config,            // region and fog-wall configurations and the lock names dropped
    shop_scout,               // a pending shop-scout request and its reply channel dropped
    bingo,                    // bingo_state::rebuild_id_set(none), snapshot_state back to empty
    tracker_tables,           // the tracker's names and summary, the queued lock-hint purchases
    merchant_bells,           // merchant_bells::report_session, then reset_session
    shop_views,               // shop_views::reset
    shop_tables,              // the shop stock, preview and icon tables of the seed
    tracker_regions,          // the tracker's region grouping and region names
    lock_hints,               // the lock-hint ledger state and the hint scan
    overlay_state,            // the lock-hint statistics' refresh stamp, intro and affordability
    sweep_watch,              // the sweep-watch state
    count
};

// One-shot parameter edits whose "applied" latches a world entry clears, in this order.
enum class RearmSlot : std::uint8_t {
    goal_gate,
    ability_lock,
    check_lots,
    placeholder_dressing,
    honeblade_repoint,
    enemy_drop_reroll,
    mine_material_reroll,
    rune_reward_scaling,
    shop_repoint,
    shop_sell,
    shop_prices,
    shop_stock,
    shop_icon,
    stock_flags,
    capital_release_rekey,
    upgrade_cost,
    notification_ticker,
    no_weapon_requirements,
    spell_slot_length,
    no_equip_load,
    no_fall_damage,
    blessing_ladder,
    count
};

// The calls of a world entry after the re-arm; the inventory pointer is retired before them.
enum class EntryCallSlot : std::uint8_t {
    held_runes,     // runes::read_held, logged with the new epoch
    shop_hints,     // shop_hints::reset_for_seed
    shop_preview,   // shop_preview::reset
    hover_probe,    // hover_probe::reset_frame
    ability_probe,  // ability_probe::take_state
    scaling,        // scaling::reset_on_warp
    count
};

// The parameter passes run every tick while the player is in the world, in this order.
enum class InWorldPassSlot : std::uint8_t {
    goods_names,               // fmg_inject::swap_goods_names
    stock_flags,               // shop_flags::write_stock_flags
    capital_release_rekey,     // shop_flags::rekey_capital_release
    upgrade_cost,              // upgrade_cost::flatten_regular_upgrades
    shop_sell,                 // shop_sell::tick
    shop_stock,                // shop_stock::apply_reroll
    enemy_drops,               // enemy_drops::reroll
    mine_materials,            // mine_materials::reroll
    check_lots,                // check_lots::neutralise
    honeblade_repoint,         // honeblade_lots::apply_repoint
    placeholder_dressing,      // check_lots::dress_placeholder
    shop_preview,              // shop_preview::tick
    death_award_sweep,         // death_award_sweep::pay_missed_awards
    shop_preview_repaint,      // shop_preview::repaint_on_shop_open
    hover_probe,               // hover_probe::log_frame
    ability_probe,             // ability_probe::run
    shop_icon,                 // shop_icon::tick
    shop_repoint,              // shop_repoint::tick
    shop_prices,               // shop_prices::apply
    key_vendor_row,            // minibaker::reserve_key_vendor_row
    scaling,                   // scaling::tick (its notice goes to the tick's notices)
    count
};

// The parts of the session a per-seed reset clears. A world edge hands the same parts on: the
// map-engine withdrawal it runs is a per-seed reset's.
struct SeedResetParts {
    SeedTables& seed;
    SessionStartState& session_start;
    CheckState& checks;
    ProgressionState& progression;
    OverlayViewState& view;
    ks_logic::tobbin::TobbinSyncState& tobbin;
};

using SeedResetFn = std::function<void(const SeedResetParts&)>;
// A world entry's re-arms and calls work on the features' own state.
using WorldEntryFn = std::function<void()>;
// An in-world pass may leave a notice and look at the checks.
using InWorldPassFn = std::function<void(const TickContext&, const CheckState&)>;

// Puts `fn` in a slot (an empty function empties it). Registration takes the registry's lock,
// which is also held while the slots run: a slot must not register.
void register_seed_reset(SeedResetSlot slot, SeedResetFn fn);
void register_rearm(RearmSlot slot, WorldEntryFn fn);
void register_entry_call(EntryCallSlot slot, WorldEntryFn fn);
void register_in_world_pass(InWorldPassSlot slot, InWorldPassFn fn);

// Fills every slot of the feature modules (the session state calls it when it is built).
void register_feature_slots();

// Runs one slot; nothing when it is empty.
void run_seed_reset(SeedResetSlot slot, const SeedResetParts& parts);

// What a world edge asks of the runtime services and the integrations.
struct WorldEdgeServices {
    // The crash-report registry's note of the edge (0 = left the world, 1 = entered it).
    std::function<void(std::uint8_t phase)> stamp_world_edge;
    // The mod stack's icon-override verdict (2: the override is not loaded).
    std::function<std::uint8_t()> icon_override_status;
    // The start-up save backup's failure text, when it failed.
    std::function<std::optional<std::string>()> save_backup_warning;
};
// The process's services: by default the crash-report registry, the mod stack's report and the
// save backup.
WorldEdgeServices& world_edge_services();

// The suppression re-arm delays after a world entry, in milliseconds.
inline constexpr std::uint64_t kRearmDelaysMs[2] = {750, 2500};

inline constexpr std::string_view kIconOverrideToast =
    "TY icon override not loaded: TY items wear a Telescope. Read the name.";

// Both tracker views' generations move on, so the overlay rebuilds what it cached.
void invalidate_tracker_views(OverlayViewState& view);

// A frame without the player, noted for the next tick even when the driver holds the tick back:
// the inventory of the character that left is not read again from here on.
void note_frame_out_of_world(WorldEdgeState& world);

// The transitions themselves (the world-edge phase picks one). The exit hands the bound
// character's cursor back through `release_cursor` (written, then let go of).
void world_exit(const SeedResetParts& parts, SaveFileState& save, WorldEdgeState& world,
                const std::function<void()>& release_cursor);
void world_entry(const TickContext& ctx, const SeedResetParts& parts, WorldEdgeState& world);

// The tick's phases: the seed-name trigger (8), the companion sync with the slot trigger (9), the
// world edge (41) and the in-world passes (42). `reset_per_seed` runs the session's per-seed reset.
PhaseResult seed_change_phase(const TickContext& ctx, const SeedTables& seed, const TickFrame& frame,
                              const std::function<void()>& reset_per_seed);
PhaseResult companion_sync_phase(const TickContext& ctx, ks_logic::tobbin::TobbinSyncState& tobbin,
                                 const TickFrame& frame, const std::function<void()>& reset_per_seed);
PhaseResult world_edge_phase(const TickContext& ctx, const SeedResetParts& parts, SaveFileState& save,
                             WorldEdgeState& world, const std::function<void()>& release_cursor);
PhaseResult in_world_passes_phase(const TickContext& ctx, const CheckState& checks, WorldEdgeState& world);

namespace test_support {
// Whether a slot holds a function.
bool slot_filled(SeedResetSlot slot);
bool slot_filled(RearmSlot slot);
bool slot_filled(EntryCallSlot slot);
bool slot_filled(InWorldPassSlot slot);
// Empties every slot of the four registries.
void clear_registries();
}  // namespace test_support

}  // namespace kestrune_tessary::core
