#pragma once
// File operations the client needs beyond the standard library's.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/os/error.hpp"

namespace platform::os {

// Copies the regular file `from` to `to` (which must not exist) and gives the copy the source's
// permissions and last-write time; the data is flushed before the call returns. Returns the bytes copied. A
// failed copy leaves no file at `to`.
std::expected<std::uint64_t, SystemError> copy_file_keeping_time(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

}  // namespace platform::os
