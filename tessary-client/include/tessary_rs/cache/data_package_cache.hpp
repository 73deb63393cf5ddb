#pragma once
// The data-package cache: one file per game and checksum, so that a room's packages are fetched
// from the server once and read from disk at every later connection.
//
//   <cache dir>/datapackage/<safe game name>/<safe checksum + ".json">
//
// Entries are only ever added (a changed package has a new checksum); each one becomes visible
// through a rename, so a reader never sees half a file. Every failure is logged at error level
// and otherwise ignored: the package is simply requested from the server.
//
// These functions block on the file system; the connection sequence runs them on the blocking
// pool. Log target: "tessary_rs::cache".

#include "tessary_rs/protocol/data_package.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tessary_rs::cache {

inline constexpr std::string_view kLogTarget = "tessary_rs::cache";
// The longest file name the sanitiser leaves, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// <local app data>/Tessary/Cache, or <current dir>/Tessary/Cache when there is no app-data folder.
std::filesystem::path cache_dir();
// <cache dir>/datapackage
std::filesystem::path datapackage_dir(const std::filesystem::path& cache_dir);

// A name made safe as one path component: characters that Windows does not allow in a file
// name become "_"; a name that is "." or "..", or a reserved device name (CON, NUL, COM1, ...
// with or without an extension) becomes "_"; trailing dots and spaces become "_"; the result is
// cut to 255 bytes at a character boundary. A name that needs no change stays as it is.
std::string safe_file_name(std::string_view name);

// The path of one entry.
std::filesystem::path entry_path(const std::filesystem::path& datapackage_dir, std::string_view game,
                                 std::string_view checksum);

// The cached package of `game` whose checksum equals `checksum`, or nothing (logged, except for
// a checksum mismatch).
std::optional<protocol::GameData> read_entry(const std::filesystem::path& datapackage_dir,
                                             std::string_view game, std::string_view checksum);

// Stores `data` under its own checksum. Failures are logged.
void write_entry(const std::filesystem::path& datapackage_dir, std::string_view game,
                 const protocol::GameData& data);

// Writes `bytes` to a sibling "<name>-tmp-<random u32>" and renames it over `target`. On
// failure the temporary file is removed and `target` is left as it was.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes);

// Takes the bytes of one file, a part at a time.
using ByteSink = std::function<std::expected<void, std::error_code>(std::string_view bytes)>;
// The same for a text made a part at a time: `fill` gives its parts to the sink in order and
// returns the sink's first failure, or its own.
std::expected<void, std::error_code> write_file_atomic(
    const std::filesystem::path& target, const std::function<std::expected<void, std::error_code>(const ByteSink&)>& fill);

}  // namespace tessary_rs::cache
