#pragma once
// The connection configuration file, "tyconfig.json" beside the client library: which server to
// join, as which slot, and a few switches. Read when the session state is built, written back
// when the player connects from the overlay. The room password never goes into the file: it is
// kept in the per-user protected credential storage under the url and slot.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/config_address.hpp"
#include "shared/error.hpp"

namespace platform::os {
class CredentialStore;
}

namespace shared::config {

// Probe name to on/off, ordered by the names' bytes.
using ProbeMap = std::map<std::string, bool, std::less<>>;

// An error of the file's JSON reader, with the line and column where it was found (1-based; the
// column of the last byte read).
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "<message> at line <l> column <c>".
    std::string to_string() const;
};

struct RawConfig {
    ProbeMap probes;
    std::string url;
    std::string slot;
    std::string seed;
    std::optional<std::string> client_version;
    std::optional<std::string> password;
    std::optional<bool> sound_cue;

    // What the reader names in its type errors.
    static constexpr std::string_view expecting = "struct RawConfig";
    static constexpr std::size_t field_count = 7;

    // The field a key selects (declaration order, 0 = probes), or nothing for an unknown key.
    static std::optional<std::size_t> field_index(std::string_view key);

    friend bool operator==(const RawConfig&, const RawConfig&) = default;
};

// Parses `text` as exactly one JSON value holding a record (object or array form); in "probes",
// a name given twice keeps its last value.
std::expected<RawConfig, JsonError> parse_raw(std::string_view text);

// Why the file could not be read.
struct ReadError {
    bool not_found = false;
    std::string message;
};

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Reads a whole file as UTF-8 text.
std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path);

// Turns the result of reading the file into a record: a missing, empty or blank file gives all
// defaults; otherwise "failed to read tyconfig.json" or "failed to parse tyconfig.json" with the
// cause behind it.
std::expected<RawConfig, Error> load(const std::expected<std::string, ReadError>& read);

// The file in `folder`, with a missing password taken from `store` (under the file's url and
// slot). Errors carry "config file <path>" as their outermost message.
std::expected<RawConfig, Error> load_from(const std::filesystem::path& folder,
                                          platform::os::CredentialStore& store);
// The file beside the client library, with the process's credential store.
std::expected<RawConfig, Error> load_beside_dll();

// Writes the record to `folder`'s file atomically (temporary file beside it, flushed, renamed
// over it), with "password" as null; a non-empty password goes to `store` under the url and slot
// and anything else removes what was stored for them.
std::expected<void, Error> save_to(const std::filesystem::path& folder, const RawConfig& config,
                                   platform::os::CredentialStore& store);
// The same beside the client library, with the process's credential store.
std::expected<void, Error> save_beside_dll(const RawConfig& config);

// Test support: the next password kept by a store that does not outlive the process logs, once
// again, that it is kept for this session only.
void reset_session_only_notice();

// The name under which the password of a url and slot is kept in the credential storage.
std::string credential_target(std::string_view url, std::string_view slot);

// The file's text: indented by two spaces, "probes" only when not empty, "password" always null,
// "sound_cue" only when present, and a final line break.
std::string to_pretty_json(const RawConfig& config);
// Appends `text` as a JSON string.
void write_json_string(std::string& out, std::string_view text);
// Appends `"key": "value"` or `"key": null`.
void write_optional_text_field(std::string& out, std::string_view key,
                               const std::optional<std::string>& value);


}  // namespace shared::config

template <>
struct fmt::formatter<shared::config::JsonError> : fmt::formatter<std::string> {
    auto format(const shared::config::JsonError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
