#pragma once
// The user's local application-data folder, where per-user caches live.
//
// On Windows this is the folder that LOCALAPPDATA names. Our POSIX stand-in honours that variable
// too (so a test or a user can point it anywhere), and otherwise uses the XDG data folder:
// $XDG_DATA_HOME, or $HOME/.local/share.

#include <filesystem>
#include <optional>

namespace platform::os {

// Nothing when none of the variables gives an absolute path.
std::optional<std::filesystem::path> local_app_data_dir();

}  // namespace platform::os
