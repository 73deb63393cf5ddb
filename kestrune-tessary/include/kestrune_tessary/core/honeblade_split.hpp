#pragma once
// The honeblade check split of the tick's slot-data phase: once the flag-poll table is in place,
// each honeblade pickup's check moves off its first affinity flag onto a flag of its own, and the
// pickup lots follow.
//
// Log target: "kestrune_tessary::core".

namespace kestrune_tessary::core {

class CoreState;

// Rewrites the session's flag-poll table, logs the number of repoints when there are any and
// hands the list to the honeblade lot pass. Nothing while the seed has no flag-poll table.
void install_honeblade_split(CoreState& state);

}  // namespace kestrune_tessary::core
