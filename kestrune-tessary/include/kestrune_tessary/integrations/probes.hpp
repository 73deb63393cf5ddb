#pragma once
// Host reads shared by the opt-in diagnostic probes.

#include <cstdint>
#include <vector>

namespace kestrune_tessary::probes {

// The ids of the character's SpEffect list in list order; a corrupt or looping list stops at the
// walk's cap.
std::vector<std::int32_t> collect_speffect_ids(std::uintptr_t chr);

}  // namespace kestrune_tessary::probes
