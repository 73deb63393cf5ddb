#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace shared::crash_handler {

// Arms the crash handler with the log folder; only the first call counts.
void arm(const std::filesystem::path& log_directory);

// The folder the first `arm` was given, or nothing before it.
std::optional<std::filesystem::path> armed_directory();

// The message-table blocks handed to the game, so that a crash report can tell whether a fault
// lies in or right below one of them. The last 256 are kept; lock-free, never fails or allocates.
void record_foreign_block(std::uint64_t address, std::uint64_t size);
// Blocks recorded since the process started.
std::uint64_t foreign_block_count();

}  // namespace shared::crash_handler
