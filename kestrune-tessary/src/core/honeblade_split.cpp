/*
 * Runs the honeblade split check over the caller's location flag table and hands the resulting
 * repoints back, logging their count only when there are some.
 */
#include "kestrune_tessary/core/honeblade_split.hpp"

#include "kestrune_tessary/core/tick_context.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

std::vector<ks_logic::items::HonebladeRepoint> split_honeblade_table(ks_logic::flagpoll::LocationFlagTable& table) {
    auto repoints = ks_logic::items::honeblade_check_split(table);
    if (!repoints.empty()) {
        ks_base::log::info(kLogTarget, "honeblade split: {} check(s) repointed off their affinity flag", repoints.size());
    }
    return repoints;
}

}  // namespace kestrune_tessary::core
