#include "kestrune_tessary/core/region_phases.hpp"

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "shared/core_driver.hpp"

namespace kestrune_tessary::core {

PhaseResult region_progression_phase(CoreState& state, TickFrame& frame) {
    if (!state.seed_config) return PhaseResult::next();
    const auto& config = state.seed_config->region_locks;
    // While the reconciler keeps the flags it also reapplies the locks.
    if (frame.grant_gate && !reconcile_io::owns_flags()) {
        region::reconcile_received_locks(config, state.received_names);
    }
    if (auto notice = region::enforce_area_lock(config)) frame.region_status.push_back(std::move(*notice));
    return PhaseResult::next();
}

PhaseResult region_lines_phase(CoreState& state, TickFrame& frame) {
    for (auto& line : frame.region_status) shared::core::log_string(state.driver, std::move(line));
    frame.region_status.clear();
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
