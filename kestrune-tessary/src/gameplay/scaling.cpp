#include "kestrune_tessary/gameplay/scaling.hpp"

namespace kestrune_tessary::scaling {

// Enemy scaling keeps no per-area state yet: nothing to reset.
void reset_on_warp() {}
void reset_on_warp_lines() {}

}  // namespace kestrune_tessary::scaling
