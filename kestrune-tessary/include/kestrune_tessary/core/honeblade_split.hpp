#pragma once
// The honeblade check split of the tick's slot-data phase: once the flag-poll table is in place,
// each honeblade pickup's check moves off its first affinity flag onto a flag of its own, and the
// pickup lots follow.
//
// Log target: "kestrune_tessary::core".

#include "kestrune_tessary/core/seed_tables.hpp"

namespace kestrune_tessary::core {

// Rewrites the seed's flag-poll table, logs the number of repoints when there are any and hands
// the list to the honeblade lot pass. Nothing while the seed has no flag-poll table.
void install_honeblade_split(SeedTables& seed);

}  // namespace kestrune_tessary::core
