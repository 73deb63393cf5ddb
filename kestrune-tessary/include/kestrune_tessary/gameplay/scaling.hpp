#pragma once
// Enemy scaling by region tier. Only the warp resets are here until the scaling itself lands.

namespace kestrune_tessary::scaling {

// Stores the new region time stamp and clears the settle state kept for the area being left.
void reset_on_warp();
// Clears the per-area state of the scaling's log lines.
void reset_on_warp_lines();

}  // namespace kestrune_tessary::scaling
