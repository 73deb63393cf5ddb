#include "kestrune_tessary/checks/honeblade_lots.hpp"

#include "shared/panic.hpp"
#include "shared/sync.hpp"

namespace kestrune_tessary::honeblade_lots {

namespace {
shared::Poisonable<std::vector<ks_logic::items::HonebladeRepoint>>& state() {
    static shared::Poisonable<std::vector<ks_logic::items::HonebladeRepoint>> repoints;
    return repoints;
}
}  // namespace

void configure(std::vector<ks_logic::items::HonebladeRepoint> repoints) {
    auto guard = state().lock();
    if (!guard) shared::panic("honeblade lots: the repoint list is poisoned");
    **guard = std::move(repoints);
}

std::vector<ks_logic::items::HonebladeRepoint> configured() {
    auto guard = state().lock();
    if (!guard) shared::panic("honeblade lots: the repoint list is poisoned");
    return **guard;
}

}  // namespace kestrune_tessary::honeblade_lots
