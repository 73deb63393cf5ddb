#include "kestrune_tessary/integrations/save_backup.hpp"

namespace kestrune_tessary::save_backup {

// The simulated game keeps no save file on disk, so there is nothing to copy.
void run() {}

// Nothing is copied, so nothing can fail.
std::optional<std::string> warn_failed() { return std::nullopt; }

}  // namespace kestrune_tessary::save_backup
