/*
 * Runs the region side of a frame in two phases that meet in the TickFrame. The progression phase
 * steps locks, graces, peer sync and the goal gate, collecting text in `region_status` and
 * outgoing sync data in `region_sync_batch`. The lines phase then broadcasts that batch and logs
 * the text, so it has to run after the progression phase on the same frame. What outlives a seed
 * here is cleared through the reset slots registered at the end.
 */
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/region_phases.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/command.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/progression/brannick_progression.hpp"
#include "kestrune_tessary/progression/lock_hints.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/region_sync.hpp"
#include "kestrune_tessary/progression/velkor_festival.hpp"
#include "shared/core_driver.hpp"

namespace kestrune_tessary::core {

namespace {

// What lit graces this frame: each name is told once per seed, on the console.
void note_unlocked(TickFrame& frame, std::vector<std::string> names, std::string_view suffix) {
    for (auto& name : names) {
        // The suffix is part of the text that is remembered: a grace "X" and its "X (attuned)"
        // count as two notices, each told once. Only the branch without a suffix may move the name
        // out.
        std::string notice = suffix.empty() ? std::move(name) : fmt::format("{}{}", name, suffix);
        if (region::note_unlocked_once(notice)) frame.region_status.push_back(fmt::format("{} unlocked", notice));
    }
}

// Dereferences `seed.seed_config` unchecked, so the caller must have tested it.
void seeded_region_steps(const TickContext& ctx, const SeedTables& seed, ReceiveState& receive,
                         ProgressionState& progression, const WorldEdgeState& world, TickFrame& frame) {
    const auto& config = seed.seed_config->region_locks;

    if (auto notice = region::random_start_tick(config)) frame.region_status.push_back(std::move(*notice));
    // Narrower than the grant gate alone: peer sync and lock reconciling need just the gate, while
    // natural keys and graces also need the world loaded.
    const bool in_world = frame.grant_gate && world.in_world;
    if (in_world) region::natural_keys_tick(config, received_name_set(ctx, receive));
    const auto& goal = seed.seed_config->goal;

    // Under regions_completed the gate waits for the viewed-shop data.
    const bool regions_policy = goal && region::goal_unlock_policy() == region::GoalUnlockPolicy::regions_completed;
    // Empty has two meanings: another policy is in force, or the regions policy has no answer yet.
    // The test before the goal gate tells them apart.
    std::optional<std::vector<std::string>> outstanding;
    if (regions_policy) outstanding = regions_not_completed(ctx, seed, progression);

    // Peers' regions open here, and this world's open regions are announced, once items may land.
    if (frame.grant_gate && region_sync::enabled()) {
        for (auto& line : region_sync::tick(config)) frame.region_status.push_back(std::move(line));
        frame.region_sync_batch = region_sync::broadcast_tick(config, ctx.clock.now());
    }
    // While the reconciler keeps the flags it also reapplies the locks.
    if (frame.grant_gate && !reconcile_io::owns_flags()) {
        region::reconcile_received_locks(config, received_name_set(ctx, receive));
        keyitems::apply_key_items(received_name_set(ctx, receive));
    }
    if (in_world) {
        note_unlocked(frame, region::apply_grace_items(config, received_name_set(ctx, receive)), "");
        note_unlocked(frame, region::grace_attunement_tick(config), " (attuned)");
    }
    // Held back by neither the grant gate nor the in-world test; it comes after the lock and grace
    // steps, so it runs on what they left this frame.
    if (auto notice = region::enforce_area_lock(config)) frame.region_status.push_back(std::move(*notice));

    if (goal) {
        const auto& names = received_name_set(ctx, receive);
        const auto received = [&names](std::string_view name) { return name_set_contains(names, name); };
        if (auto line = region::goal_approach_tick(config, goal->required_items, received)) {
            frame.region_status.push_back(std::move(*line));
        }
        // Under the regions policy a missing list skips the gate for this frame, whereas a list
        // that is present but empty still reaches it. Under other policies the gate runs with no
        // list.
        if (!regions_policy || outstanding) {
            if (auto line = region::goal_gate_tick(config, goal->required_items, goal->great_rune_items,
                                                   goal->great_runes_required, received, outstanding,
                                                   received_name_generation(receive))) {
                frame.region_status.push_back(std::move(*line));
            }
        }
    }
}

}  // namespace

PhaseResult region_progression_phase(const TickContext& ctx, const SeedTables& seed, ReceiveState& receive,
                                     ProgressionState& progression, const WorldEdgeState& world, TickFrame& frame) {
    // The steps below ask for the main player many times over; the host is asked once.
    const region::TickPlayer player;
    // Without a seed config no region lines or batch are produced, yet the ticks below still run.
    if (seed.seed_config) seeded_region_steps(ctx, seed, receive, progression, world, frame);
    // Always: the capital reconciler's own configuration decides whether it acts.
    region::capital_reconcile_tick();
    velkor_festival::tick();
    brannick_progression::tick();
    return PhaseResult::next();
}

PhaseResult region_lines_phase(const TickContext& ctx, const SeedTables& seed, TickFrame& frame) {
    broadcast_region_sync(ctx, seed, frame.region_sync_batch);
    for (auto& line : frame.region_status) shared::core::log_string(ctx.driver, std::move(line));
    // The loop moved the strings out; clearing drops the emptied entries, so a later pass over
    // this frame logs nothing for them.
    frame.region_status.clear();
    return PhaseResult::next();
}

void register_world_progression_slots() {
    register_seed_reset(SeedResetSlot::region_sync, [](const SeedResetParts&) { region_sync::reset(); });
    // The ledger lives in the progression state handed in at reset time, so the callback captures
    // nothing.
    register_seed_reset(SeedResetSlot::lock_hints,
                        [](const SeedResetParts& parts) { parts.progression.lock_hint_ledger = {}; });
}

}  // namespace kestrune_tessary::core
