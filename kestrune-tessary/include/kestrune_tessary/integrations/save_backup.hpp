#pragma once

#include <optional>
#include <string>

namespace kestrune_tessary::save_backup {

// Copies the game's active save into the mod directory's "save-backups" folder. Every outcome is
// logged; never fails the caller.
void run();

// The text to show the player when the start-up backup failed; nothing when it did not.
std::optional<std::string> warn_failed();

}  // namespace kestrune_tessary::save_backup
