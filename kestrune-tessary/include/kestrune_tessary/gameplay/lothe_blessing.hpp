#pragma once
// The global Lothewood blessing follows the number of Lothewood fragments received over the
// whole received-items stream. The blessing itself comes with the parameter tweaks; until then
// its step keeps the count it is handed.

#include <cstdint>

namespace kestrune_tessary::lothe_blessing {

// The fragments received so far (at least 0), once per history pass.
void tick(std::uint32_t fragments);
// The count the last pass handed over.
std::uint32_t last_fragments();

}  // namespace kestrune_tessary::lothe_blessing
