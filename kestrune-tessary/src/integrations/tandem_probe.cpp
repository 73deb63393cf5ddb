#include "kestrune_tessary/integrations/tandem_probe.hpp"

namespace kestrune_tessary::tandem_probe {

// No trace can be started yet, so there is never one to append to.
void record_flag_write(std::uint32_t, bool) {}

}  // namespace kestrune_tessary::tandem_probe
