#pragma once
// The honeblade check lots: their acquisition flag (getItemFlagId) moves off the affinity the
// honeblade unlocks to a flag of its own, so that the check fires on its own. The honeblade split
// hands the repoints over once per slot-data application; the pass writes them on the in-world
// frames and latches, and the core clears the latch at each world entry and twice after it.
//
// Log target: "kestrune_tessary::honeblade_lots".

#include <vector>

#include "ks_logic/core/items.hpp"

namespace kestrune_tessary::honeblade_lots {

// Replaces the list and clears the latch.
void configure(std::vector<ks_logic::items::HonebladeRepoint> repoints);
// The list the last configure handed over.
std::vector<ks_logic::items::HonebladeRepoint> configured();

// The pass: true when done (or nothing to do), false when it must run again.
bool apply_repoint();
void clear_latch();

}  // namespace kestrune_tessary::honeblade_lots
