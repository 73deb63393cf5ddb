#include "kestrune_tessary/core/core.hpp"

#include <fmt/format.h>

#include <mutex>

#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/command.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/core/host_wiring.hpp"
#include "kestrune_tessary/core/message_part.hpp"
#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/core/trap_frame.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "platform/os/prefetch.hpp"
#include "platform/os/thread.hpp"
#include "shared/frame_trace.hpp"
#include "shared/utils.hpp"
#include "tessary_rs/error.hpp"

namespace kestrune_tessary::core {

namespace {

// The client's code is read into memory once per process, off the frame, while the connection is
// made: the session's first tick is the first run of most of it, and on a slow disk or a busy
// machine waiting for those pages took that frame past its limit.
void prefetch_client_code() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto started = platform::os::BackgroundThread::start(
            "ks-prefetch", [] { (void)platform::os::prefetch_module_image(reinterpret_cast<const void*>(&tick)); });
        if (started) started->detach();
    });
}

}  // namespace

CoreState::CoreState(ks_base::Clock& c, shared::core::ConnectionDriver d)
    : clock(c), driver(std::move(d)) {
    seed.seed_started_at = c.now();
    ticks.started_at = seed.seed_started_at;
    // A connect or reconnect hands over what the connection it replaces left for the tick: a
    // bounce is taken as the tick's inbound step takes it, under the seed it came to, before the
    // next connection (of another slot or room perhaps) gets a tick.
    driver.handle_events_before_replace = [this](shared::core::ConnectionDriver&) {
        (void)inbound_events_phase(tick_context(*this), seed);
    };
}

CoreState::~CoreState() {
    // The session's last writes (the save-state file, the reconciler's store) reach the disk
    // before the session is gone, and no file job of it is left running.
    runtime::flush_save_writes();
    if (seed.static_tables_read || save.save_file_read) runtime::drain_file_jobs();
}

shared::overlay::ModOverlay* CoreState::mod_overlay() {
    if (!overlay_part_) overlay_part_ = make_mod_overlay(*this);
    return overlay_part_.get();
}

std::expected<std::unique_ptr<CoreState>, ks_base::Error> CoreState::create(ks_base::Clock& clock,
                                                                          shared::core::DriverServices services) {
    services.clock = &clock;
    // The threads the connection's first frames hand work to are started here, off the frame.
    tessary_rs::client::start_blocking_pool();
    prefetch_client_code();
    auto built = shared::core::connect_from_config("Kestrune", std::move(services));
    if (!built) return std::unexpected(built.error());
    register_host_slots();
    register_feature_slots();
    // The folder the client's files lie in is searched for once per process (a walk of the loaded
    // modules): here, before a frame or a file job can wait on the search.
    (void)shared::utils::mod_directory();
    runtime::start_file_jobs();
    runtime::start_save_writer();
    return std::unique_ptr<CoreState>(new CoreState(clock, std::move(*built)));
}

void CoreState::update(bool not_in_world) {
    if (not_in_world) note_frame_out_of_world(world);
    read_static_tables_ahead(tick_context(*this), seed);
    shared::frame_trace::mark("session lock and static-table read-ahead");
    shared::core::update(*this, not_in_world);
}

std::optional<ks_base::Error> CoreState::take_pending_fatal_error() {
    if (!driver.fatal_error) return std::nullopt;
    // The driver keeps an error so that it stays halted; the full one moves to the error window.
    return std::exchange(driver.fatal_error,
                         ks_base::Error(tessary_rs::error::to_string(tessary_rs::error::Error(tessary_rs::error::Elsewhere{}))));
}

void CoreState::core_tick() { tick(*this); }

void CoreState::world_entry_hold_frame() {
    // The flag poll's baseline of the seed applied at the title menu: a flag the player sets in
    // the first seconds in the world is then a find. A connection to another room or slot is left
    // to the tick, whose per-seed reset comes first.
    const auto* client = driver.connected_client();
    if (client == nullptr || !tobbin.identity || *tobbin.identity != fmt::format("{}:{}", client->seed_name, client->slot)) {
        return;
    }
    take_flag_poll_baseline(checks, seed, save, [this] { write_save_state(*this); });
}

void CoreState::watch_config() { core::watch_config(*this); }

bool CoreState::handle_command(std::string_view command, std::optional<std::string_view> arguments) {
    return core::handle_command(tick_context(*this), seed, progression, command, arguments);
}

std::optional<shared::core::SeedTags> CoreState::seed_tags() const {
    if (!seed.slot_data_applied) return std::nullopt;
    return seed.tag_options;
}

void CoreState::reset_per_seed_state() {
    // 1. What the overlay and the map-engine library show of the old seed.
    const SeedResetParts parts = seed_reset_parts(*this);
    invalidate_tracker_views(view);
    run_seed_reset(SeedResetSlot::map_withdraw, parts);

    // 2. The connection's DeathLink choice, the queues and the receive cursors.
    driver.death_link_override.reset();
    checks.pending_checks.clear();
    checks.reported_checks.clear();
    checks.report_deferred = false;
    checks.collect_cue = {};
    progression.region_sync_primed = false;
    receive.granted_through = 0;
    receive.cursor_reached = 0;
    receive.goods_left = 0;
    receive.goods_sweep = {};
    receive.hooks_through = 0;
    receive.kept_bundle = {};
    seed.item_map.reset();
    seed.item_counts.clear();

    // 3. Key items and the slot data's item tables.
    run_seed_reset(SeedResetSlot::keyitems, parts);
    seed.area_lock_items.clear();
    seed.progressive_items.clear();
    seed.key_item_tables = {};

    // 4. Ability lock, companion library, region notices and RegionSync.
    run_seed_reset(SeedResetSlot::ability_lock, parts);
    run_seed_reset(SeedResetSlot::companion, parts);
    tobbin.identity.reset();
    run_seed_reset(SeedResetSlot::region_unlock_notices, parts);
    run_seed_reset(SeedResetSlot::region_sync, parts);

    // 5. Region and fog-wall configurations.
    run_seed_reset(SeedResetSlot::region_config, parts);

    // 6. The save state: a fresh record, nothing armed or bound. The old seed's file was written
    //    at every cursor move, so it holds what it must.
    seed.seed_config.reset();
    seed.tag_options.reset();
    seed.slot_data_applied = false;
    seed.slot_data_run.reset();
    seed.feature_handshake_pending = false;
    save.save_path.reset();
    save.save_armed = false;
    save.save_unreadable = false;
    save.damaged_file.reset();
    save.damaged_off_said = false;
    session_start.starting_left_slots_pending = false;
    session_start.starting_left_slots_normalized = false;
    session_start.starting_loadout_classified = false;
    reconcile_io::reset_resume_verdict();
    save.last_saved_cursor = ~std::uint64_t{0};
    forget_receive_cursors(receive);
    receive.cursors_in_file.clear();
    receive.receive_repair.reset();
    receive.legacy_received_index = 0;
    receive.traps_received_through = 0;
    receive.traps_through_at_tick_start = 0;
    receive.trap_link_names.clear();
    receive.received_names = {};
    receive.receive_history_ran = false;
    receive.received_tallies = ReceivedTallies();
    progression.outstanding_regions = OutstandingRegionsCache();
    receive.progressive = ProgressiveState();

    // 7. The session tables of the table build, the flag poll and its baseline, the latches.
    seed.slot_locations.clear();
    checks.flag_poll = FlagPollState{};
    seed.flag_poll_table.reset();
    checks.flag_poll_seen.clear();
    seed.seed_started_at = clock.now();
    seed.sweep_group_locations.clear();
    seed.sweep_granted_locations.clear();
    seed.progression_locations.clear();
    ticks.tick_counter = 0;
    checks.flag_poll_baseline.clear();
    checks.flag_poll_baseline_held = false;
    seed.progression_targets.clear();
    seed.progression_targets_applied = false;
    seed.slot_locations_building.reset();

    // 8. A shop scout in flight answers for the old seed.
    run_seed_reset(SeedResetSlot::shop_scout, parts);

    // 9. Goal and bingo.
    run_seed_reset(SeedResetSlot::bingo, parts);
    bingo.bingo_earned.clear();
    bingo.bingo_acquired.clear();
    bingo.bingo_board.reset();
    bingo.bingo_unknown_locations.clear();
    bingo.bingo_pass = bingo_state::BingoPass{};
    progression.goal_sent = false;
    progression.region_notices_primed = false;
    // A new seed's first flask raise is its baseline, not a change to announce.
    session_start.flask_step_ran = false;
    session_start.world_stable_since.reset();
    session_start.start_grants = StartGrantProgress{};

    // 10. Tracker and progression tables, merchant bells, shop views.
    run_seed_reset(SeedResetSlot::tracker_tables, parts);
    run_seed_reset(SeedResetSlot::merchant_bells, parts);
    run_seed_reset(SeedResetSlot::shop_views, parts);
    run_seed_reset(SeedResetSlot::shop_tables, parts);

    // 11. Region tables, lock hints.
    run_seed_reset(SeedResetSlot::tracker_regions, parts);
    run_seed_reset(SeedResetSlot::lock_hints, parts);
    view.hint_scan_cursor = 0;
    view.hint_toast_seen = {};
    view.hinted_locations.clear();
    view.hinted_for_me.clear();
    view.map_pins_summary.clear();
    view.colourable_connection.reset();
    view.colourable_lots.clear();

    // 12. The overlay's per-seed values, the kept refusal, the sweeps.
    run_seed_reset(SeedResetSlot::overlay_state, parts);
    seed.seed_refusal.reset();
    seed.refusal_shown = false;
    seed.version_mismatch_acknowledged = false;
    run_seed_reset(SeedResetSlot::sweep_watch, parts);

    seed.parsed_seed.reset();
    seed.player_name.reset();
    session_start.reconcile_armed = false;
}

}  // namespace kestrune_tessary::core
