#include "kestrune_tessary/core/honeblade_split.hpp"

#include "kestrune_tessary/checks/honeblade_lots.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "ks_logic/core/items.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

void install_honeblade_split(SeedTables& seed) {
    if (!seed.flag_poll_table) return;
    auto repoints = ks_logic::items::honeblade_check_split(*seed.flag_poll_table);
    if (!repoints.empty()) {
        ks_base::log::info(kLogTarget, "honeblade split: {} check(s) repointed off their affinity flag", repoints.size());
    }
    honeblade_lots::configure(std::move(repoints));
}

}  // namespace kestrune_tessary::core
