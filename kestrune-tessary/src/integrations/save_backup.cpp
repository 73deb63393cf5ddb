#include "kestrune_tessary/integrations/save_backup.hpp"

namespace kestrune_tessary::save_backup {

// The simulated game keeps no save file on disk, so there is nothing to copy.
void run() {}

}  // namespace kestrune_tessary::save_backup
