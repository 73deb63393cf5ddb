#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/region_phases.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "shared/core_driver.hpp"

namespace kestrune_tessary::core {

namespace {

// What lit graces this frame: each name is told once per seed, on the console.
void note_unlocked(TickFrame& frame, std::vector<std::string> names, std::string_view suffix) {
    for (auto& name : names) {
        std::string notice = suffix.empty() ? std::move(name) : fmt::format("{}{}", name, suffix);
        if (region::note_unlocked_once(notice)) frame.region_status.push_back(fmt::format("{} unlocked", notice));
    }
}

void seeded_region_steps(CoreState& state, TickFrame& frame) {
    const auto& config = state.seed_config->region_locks;

    if (auto notice = region::random_start_tick(config)) frame.region_status.push_back(std::move(*notice));
    const bool in_world = frame.grant_gate && state.in_world;
    if (in_world) region::natural_keys_tick(config, received_name_set(state));
    const auto& goal = state.seed_config->goal;

    // Under regions_completed the gate waits for the viewed-shop data.
    const bool regions_policy = goal && region::goal_unlock_policy() == region::GoalUnlockPolicy::regions_completed;
    std::optional<std::vector<std::string>> outstanding;
    if (regions_policy) outstanding = regions_not_completed(state);

    // While the reconciler keeps the flags it also reapplies the locks.
    if (frame.grant_gate && !reconcile_io::owns_flags()) {
        region::reconcile_received_locks(config, received_name_set(state));
    }
    if (in_world) {
        note_unlocked(frame, region::apply_grace_items(config, received_name_set(state)), "");
        note_unlocked(frame, region::grace_attunement_tick(config), " (attuned)");
    }
    if (auto notice = region::enforce_area_lock(config)) frame.region_status.push_back(std::move(*notice));

    if (goal) {
        const auto& names = received_name_set(state);
        const auto received = [&names](std::string_view name) { return names.contains(name); };
        if (auto line = region::goal_approach_tick(config, goal->required_items, received)) {
            frame.region_status.push_back(std::move(*line));
        }
        if (!regions_policy || outstanding) {
            if (auto line = region::goal_gate_tick(config, goal->required_items, goal->great_rune_items,
                                                   goal->great_runes_required, received, outstanding)) {
                frame.region_status.push_back(std::move(*line));
            }
        }
    }
}

}  // namespace

PhaseResult region_progression_phase(CoreState& state, TickFrame& frame) {
    if (state.seed_config) seeded_region_steps(state, frame);
    // Always: the capital reconciler's own configuration decides whether it acts.
    region::capital_reconcile_tick();
    return PhaseResult::next();
}

PhaseResult region_lines_phase(CoreState& state, TickFrame& frame) {
    for (auto& line : frame.region_status) shared::core::log_string(state.driver, std::move(line));
    frame.region_status.clear();
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
