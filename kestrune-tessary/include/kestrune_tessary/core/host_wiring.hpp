#pragma once
// The host layer's slots, filled with the features that answer them.

namespace kestrune_tessary::core {

// Fills every slot of the host layer (start-up calls it before a hook is installed; a harness
// that builds the host without a session calls it too).
void register_host_slots();

}  // namespace kestrune_tessary::core
