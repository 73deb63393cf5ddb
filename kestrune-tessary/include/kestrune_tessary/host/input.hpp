#pragma once

namespace kestrune_tessary::input {

// Installs the input-isolation hooks that hide the devices the overlay holds from the game.
// Each failure is logged and the others are still installed; never stops start-up.
void install_hooks();

}  // namespace kestrune_tessary::input
