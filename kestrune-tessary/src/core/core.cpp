#include "kestrune_tessary/core/core.hpp"

#include "kestrune_tessary/core/command.hpp"
#include "tessary_rs/error.hpp"

namespace kestrune_tessary::core {

std::optional<std::string> ProgressiveState::find(std::string_view name) const {
    auto it = names.find(std::string(name));
    if (it == names.end()) return std::nullopt;
    return *it;
}

CoreState::CoreState(shared::Clock& c, shared::core::ConnectionDriver d)
    : clock(c), driver(std::move(d)), seed_started_at(c.now()), started_at(seed_started_at) {}

std::expected<std::unique_ptr<CoreState>, shared::Error> CoreState::create(shared::Clock& clock,
                                                                          shared::core::DriverServices services) {
    services.clock = &clock;
    auto built = shared::core::connect_from_config("Kestrune", std::move(services));
    if (!built) return std::unexpected(built.error());
    return std::unique_ptr<CoreState>(new CoreState(clock, std::move(*built)));
}

void CoreState::update(bool not_in_world) { shared::core::update(*this, not_in_world); }

std::optional<shared::Error> CoreState::take_pending_fatal_error() {
    if (!driver.fatal_error) return std::nullopt;
    // The driver keeps an error so that it stays halted; the full one moves to the error window.
    return std::exchange(driver.fatal_error,
                         shared::Error(tessary_rs::error::to_string(tessary_rs::error::Error(tessary_rs::error::Elsewhere{}))));
}

void CoreState::core_tick() { tick(*this); }

bool CoreState::handle_command(std::string_view command, std::optional<std::string_view> arguments) {
    return core::handle_command(*this, command, arguments);
}

std::optional<shared::core::SeedTags> CoreState::seed_tags() const {
    if (!slot_data_applied) return std::nullopt;
    return tag_options;
}

void CoreState::reset_per_seed_state() {
    auto tracker_generation = tracker_cache.generation + 1;
    auto probe_generation = probe_panel.generation + 1;

    granted_through = 0;
    hooks_through = 0;
    last_saved_cursor = ~std::uint64_t{0};
    received_cursors.clear();
    legacy_received_index = 0;
    traps_received_through = 0;
    traps_through_at_tick_start = 0;
    trap_link_names.clear();
    bingo_earned.clear();
    bingo_acquired.clear();
    item_counts.clear();
    receive_history_ran = false;
    bound_character.reset();
    save_path.reset();
    receive_repair.reset();
    flag_poll_baseline.clear();
    starting_left_slots_normalized = false;
    starting_left_slots_pending = false;
    progressive = ProgressiveState();

    tag_options.reset();
    driver.death_link_override.reset();

    parsed_seed.reset();
    player_name.reset();
    seed_refusal.reset();
    seed_started_at = clock.now();

    seed_config.reset();
    feature_handshake_pending = false;
    item_map.reset();
    area_lock_items.clear();
    progressive_items.clear();
    flag_poll_table.reset();
    sweep_group_locations.clear();
    sweep_granted_locations.clear();
    progression_locations.clear();
    progression_targets.clear();
    slot_locations.clear();
    flag_poll_seen.clear();

    pending_checks.clear();
    reported_checks.clear();
    collect_cue = {};
    tracker_cache = OverlayView{tracker_generation};
    probe_panel = OverlayView{probe_generation};
    tick_counter = 0;

    slot_data_applied = false;
    save_armed = false;
    save_unreadable = false;
    progression_targets_applied = false;
    flag_poll_baseline_held = false;
    goal_sent = false;
    report_deferred = false;
    refusal_shown = false;
    region_sync_primed = false;
    reconcile_armed = false;
}

}  // namespace kestrune_tessary::core
