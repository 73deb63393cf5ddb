#pragma once
// The co-op diagnostic trace's view of the client's own flag writes.

#include <cstdint>

namespace kestrune_tessary::tandem_probe {

// Tells the trace about one flag write the client made; a no-op while no trace runs.
void record_flag_write(std::uint32_t flag, bool value);

}  // namespace kestrune_tessary::tandem_probe
