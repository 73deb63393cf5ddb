#pragma once
// The connection configuration file, "tyconfig.json" beside the client library: which server to
// join, as which slot, and a few switches. Read when the session state is built, written back
// when the player connects from the overlay. The client never writes the room password into the
// file: a password the player wrote there stays until a server accepted a connection with it, and
// then moves into the per-user protected credential storage under that url and slot.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ks_base/config_address.hpp"
#include "ks_base/error.hpp"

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

    // "line <l> column <c>: <message>".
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

// Reads a whole file as UTF-8 text; a byte-order mark at its start is skipped.
std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path);

// Turns the result of reading the file into a record (a byte-order mark at the start of the text
// is skipped): a missing, empty or blank file gives all defaults; otherwise "failed to read tyconfig.json" or "failed to parse tyconfig.json" with the
// cause behind it.
std::expected<RawConfig, ks_base::Error> load(const std::expected<std::string, ReadError>& read);

// The file in `folder`, with a missing password taken from `store` (under the file's url and
// slot). Errors carry "config file <path>" as their outermost message.
std::expected<RawConfig, ks_base::Error> load_from(const std::filesystem::path& folder,
                                          platform::os::CredentialStore& store);
// The file beside the client library, with the process's credential store.
std::expected<RawConfig, ks_base::Error> load_beside_dll();

// The client's rewrites of the file. Each is atomic (a temporary file beside it, flushed, renamed
// over it) and works on the file as it stands when it is written: a member the client changes
// keeps the file's value when the player changed it since the client last read the file
// (`note_read`), every member the client does not change is written back as the file holds it
// (members this record does not know included), and the file keeps its mode. A file that does
// not parse then is left as it is, with one warning.

// The save of a connect: the url and slot, with the password left where the player wrote it (the
// file's "password" member as it stands) and the credential store untouched: the password moves
// only once a server has accepted the connection (`save_to`).
std::expected<void, ks_base::Error> save_address_to(const std::filesystem::path& folder, const RawConfig& config);
// The same beside the client library.
std::expected<void, ks_base::Error> save_address_beside_dll(const RawConfig& config);

// The save of a connection the server accepted: a non-empty password goes to `store` under the
// url and slot first (anything else removes what was stored for them); only once the store has
// kept it is "password" written as null. A store that fails leaves the file's password in place.
std::expected<void, ks_base::Error> save_to(const std::filesystem::path& folder, const RawConfig& config,
                                   platform::os::CredentialStore& store);
// The same beside the client library, with the process's credential store.
std::expected<void, ks_base::Error> save_beside_dll(const RawConfig& config);

// The members the client changes in the file, as the file held them when the client read it
// ("password" absent when the file names none).
struct ReadAddress {
    std::string url;
    std::string slot;
    std::optional<std::string> password;
    friend bool operator==(const ReadAddress&, const ReadAddress&) = default;
};

// Records what the client has just read of `folder`'s file (the loader and the save do so
// themselves; the configuration watch calls it for the reads it acts on).
void note_read(const std::filesystem::path& folder, ReadAddress read);

// Test support: `pause` runs in every rewrite of the file after the file was read and before it
// is replaced (nullptr: none).
void set_rewrite_pause(void (*pause)());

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
// Whether an address can be used for connecting; the check itself lives in the base, where the
// protocol client's connect applies it too.
using ks_base::config::normalise_url;


}  // namespace shared::config

template <>
struct fmt::formatter<shared::config::JsonError> : fmt::formatter<std::string> {
    auto format(const shared::config::JsonError& e, format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
