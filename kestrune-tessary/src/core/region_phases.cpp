#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/region_phases.hpp"

#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "shared/core_driver.hpp"

namespace kestrune_tessary::core {

PhaseResult region_progression_phase(CoreState& state, TickFrame& frame) {
    if (!state.seed_config) return PhaseResult::next();
    const auto& config = state.seed_config->region_locks;
    const auto& goal = state.seed_config->goal;

    // Under regions_completed the gate waits for the viewed-shop data.
    const bool regions_policy = goal && region::goal_unlock_policy() == region::GoalUnlockPolicy::regions_completed;
    std::optional<std::vector<std::string>> outstanding;
    if (regions_policy) outstanding = regions_not_completed(state);

    // While the reconciler keeps the flags it also reapplies the locks.
    if (frame.grant_gate && !reconcile_io::owns_flags()) {
        region::reconcile_received_locks(config, received_name_set(state));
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
    return PhaseResult::next();
}

PhaseResult region_lines_phase(CoreState& state, TickFrame& frame) {
    for (auto& line : frame.region_status) shared::core::log_string(state.driver, std::move(line));
    frame.region_status.clear();
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
