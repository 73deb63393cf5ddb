#pragma once
#include <filesystem>
#include <optional>

namespace shared::crash_handler {

// Arms the crash handler with the log folder; only the first call counts.
void arm(const std::filesystem::path& log_directory);

// The folder the first `arm` was given, or nothing before it.
std::optional<std::filesystem::path> armed_directory();

}  // namespace shared::crash_handler
