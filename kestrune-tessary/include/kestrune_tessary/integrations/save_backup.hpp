#pragma once

namespace kestrune_tessary::save_backup {

// Copies the game's active save into the mod directory's "save-backups" folder. Every outcome is
// logged; never fails the caller.
void run();

}  // namespace kestrune_tessary::save_backup
