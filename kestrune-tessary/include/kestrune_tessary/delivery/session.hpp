#pragma once
// What the core reads of the item reconciler's session: its resume verdict for the loaded
// character and which kinds of grant it has taken over from the core's own grant loop.
//
// The reconciler's session start is what decides these. Until it runs, the verdict reads
// "none yet" and the reconciler owns nothing, so the core grants received items by itself.

#include <cstdint>

#include "kestrune_tessary/delivery/reconcile_switches.hpp"

namespace kestrune_tessary::reconcile_io {

// 0: no verdict yet (before session start, and again after a world exit or a seed change);
// 1: the loaded save resumes a known character; 2: the loaded save is a fresh character.
std::uint8_t resume_verdict();
void set_resume_verdict(std::uint8_t verdict);
// Back to "no verdict yet".
void reset_resume_verdict();

}  // namespace kestrune_tessary::reconcile_io
