#pragma once
// The overlay's one call into the file manager: show a file selected in its folder.

#include <filesystem>

namespace shared::overlay {

// Starts the file manager with the single argument /select,"<path>" (passed as it is, never through
// a shell) and neither waits for it nor keeps it; a failure to start is logged at warn.
void reveal_in_explorer(const std::filesystem::path& file);

}  // namespace shared::overlay
