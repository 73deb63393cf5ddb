/*
 * Builds the core state from the loaded config and returns it to a blank slate when the seed
 * changes. A config that fails to load yields an error and no state. The reset leaves the clock,
 * the config and started_at alone, so those span seeds.
 */
#include "kestrune_tessary/core.hpp"

#include "shared/probes.hpp"

namespace kestrune_tessary::core {

// Returns a copy of the stored name, so the result stays valid after names is changed or reset.
std::optional<std::string> ProgressiveState::find(std::string_view name) const {
    auto it = names.find(std::string(name));
    if (it == names.end()) return std::nullopt;
    return *it;
}

// The clock is read once, so both start times begin equal. Members initialise in declaration
// order, so seed_started_at must stay declared before started_at.
CoreState::CoreState(shared::Clock& c, shared::config::RawConfig loaded)
    : clock(c), config(std::move(loaded)), seed_started_at(c.now()), started_at(seed_started_at) {}

std::expected<std::unique_ptr<CoreState>, shared::Error> CoreState::create(shared::Clock& clock) {
    auto config = shared::config::load_beside_dll();
    if (!config) return std::unexpected(config.error());
    shared::probes::set_from_config(config->probes);
    return std::unique_ptr<CoreState>(new CoreState(clock, std::move(*config)));
}

void CoreState::update(bool) {}

void CoreState::reset_per_seed_state() {
    // Both generations are read before their views are replaced below, and they count on across
    // seeds: 4 becomes 5, not 0.
    auto tracker_generation = tracker_cache.generation + 1;
    auto probe_generation = probe_panel.generation + 1;

    granted_through = 0;
    hooks_through = 0;
    // The largest 64-bit value, so it differs from the granted_through just set to 0.
    last_saved_cursor = ~std::uint64_t{0};
    received_cursors.clear();
    legacy_received_index = 0;
    traps_received_through = 0;
    bound_character.reset();
    save_path.reset();
    receive_repair.reset();
    flag_poll_baseline.clear();
    starting_left_slots_normalized = false;
    starting_left_slots_pending = false;
    progressive = ProgressiveState();

    parsed_seed.reset();
    player_name.reset();
    seed_refusal.reset();
    seed_started_at = clock.now();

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
    collect_cue = {};
    tracker_cache = OverlayView{tracker_generation};
    probe_panel = OverlayView{probe_generation};
    tick_counter = 0;

    slot_data_applied = false;
    save_armed = false;
    progression_targets_applied = false;
    flag_poll_baseline_held = false;
    goal_sent = false;
    report_deferred = false;
    refusal_shown = false;
    region_sync_primed = false;
    reconcile_armed = false;
}

}  // namespace kestrune_tessary::core
