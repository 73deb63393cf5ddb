#pragma once
// The honeblade check split of the slot-data application: each honeblade pickup's check moves off
// its first affinity flag onto a flag of its own, in the merged flag-poll table before anything is
// derived from it (the poll's entry list, the key-item guard, the baseline and the pickup sync all
// read the table as the split leaves it), and the pickup lots follow.
//
// Log target: "kestrune_tessary::core".

#include <vector>

#include "ks_logic/checks/flagpoll.hpp"
#include "ks_logic/core/items.hpp"

namespace kestrune_tessary::core {

// Rewrites the merged flag-poll table and logs the number of repoints when there are any; the
// repoints are for the honeblade lot pass, handed over as the table is put in place.
std::vector<ks_logic::items::HonebladeRepoint> split_honeblade_table(ks_logic::flagpoll::LocationFlagTable& table);

}  // namespace kestrune_tessary::core
