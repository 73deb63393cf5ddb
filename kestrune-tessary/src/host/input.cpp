#include "kestrune_tessary/host/input.hpp"

namespace kestrune_tessary::input {

// The game's input devices are simulated here and read nothing the overlay could hide.
void install_hooks() {}

}  // namespace kestrune_tessary::input
