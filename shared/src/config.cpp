#include "shared/config.hpp"
#include "ks_base/json_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/os/credentials.hpp"
#include "platform/os/error.hpp"
#include "platform/os/files.hpp"
#include "ks_base/log.hpp"
#include "shared/utils.hpp"

namespace shared::config {

namespace {
constexpr std::string_view kTarget = "shared::config";
constexpr std::string_view kFileName = "tyconfig.json";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// Deeper nesting than this is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;
}  // namespace

std::string JsonError::to_string() const {
    return fmt::format("line {} column {}: {}", line, column, message);
}

namespace {

using ks_base::json_text::Span;

// Reads the record from the text layer's events, checking each value as it comes: a key given
// twice is refused right after the key, a value of the wrong type right after the value (a
// container after its opening bracket), and a short array at its closing bracket.
class ConfigHandler final : public ks_base::json_text::Handler {
public:
    RawConfig config;

    bool object_begin(Span s) override { return open(true, s); }
    bool array_begin(Span s) override { return open(false, s); }
    bool object_end(Span s) override { return close(s); }
    bool array_end(Span s) override { return close(s); }

    bool key(std::string_view k, Span s) override {
        if (depth_ == 1 && object_form_) {
            field_ = RawConfig::field_index(k);
            if (field_ && seen_[*field_]) return fail(fmt::format("duplicate field `{}`", kKeys[*field_]), s.end);
            if (field_) seen_[*field_] = true;
        } else if (depth_ == 2 && in_probes_) {
            probe_.assign(k.data(), k.size());
        }
        return true;
    }

    bool string(std::string_view text, Span s) override {
        std::string found = "string ";
        write_json_string(found, text);
        return scalar(Scalar::String, found, s, [&](std::size_t field) {
            switch (field) {
                case 1: config.url = std::string(text); break;
                case 2: config.slot = std::string(text); break;
                case 3: config.seed = std::string(text); break;
                case 4: config.client_version = std::string(text); break;
                case 5: config.password = std::string(text); break;
                default: break;
            }
        });
    }
    bool unsigned_integer(std::uint64_t v, Span s) override {
        return scalar(Scalar::Other, fmt::format("integer `{}`", v), s, [](std::size_t) {});
    }
    bool signed_integer(std::int64_t v, Span s) override {
        return scalar(Scalar::Other, fmt::format("integer `{}`", v), s, [](std::size_t) {});
    }
    bool floating(double v, Span s) override {
        return scalar(Scalar::Other, fmt::format("floating point `{}`", v), s, [](std::size_t) {});
    }
    bool boolean(bool v, Span s) override {
        if (depth_ == 2 && in_probes_) {
            config.probes.insert_or_assign(std::move(probe_), v);
            return true;
        }
        return scalar(Scalar::Bool, v ? "boolean `true`" : "boolean `false`", s, [&](std::size_t) {
            config.sound_cue = v;
        });
    }
    bool null(Span s) override {
        return scalar(Scalar::Null, "null", s, [&](std::size_t field) {
            if (field == 4) config.client_version.reset();
            if (field == 5) config.password.reset();
            if (field == 6) config.sound_cue.reset();
        });
    }

    bool array_full() const override { return depth_ == 1 && !object_form_ && index_ >= RawConfig::field_count; }

private:
    static constexpr std::string_view kKeys[RawConfig::field_count] = {
        "probes", "url", "slot", "seed", "client_version", "password", "sound_cue"};
    // Fields that may be left off the end of the array form; client_version and password may not.
    static constexpr bool kDefaulted[RawConfig::field_count] = {true, true, true, true, false, false, true};

    enum class Scalar { String, Bool, Null, Other };

    bool fail(std::string message, std::size_t offset) {
        stop(std::move(message), offset);
        return false;
    }
    bool invalid_type(std::string_view found, std::string_view expected, std::size_t offset) {
        return fail(fmt::format("invalid type: {}, expected {}", found, expected), offset);
    }

    // The record field the value at this point fills, if any.
    std::optional<std::size_t> field_here() {
        if (depth_ != 1) return std::nullopt;
        if (object_form_) return field_;
        if (index_ >= RawConfig::field_count) return RawConfig::field_count;  // one too many
        return index_;
    }

    // What a field accepts.
    static std::string_view expected_for(std::size_t field) {
        switch (field) {
            case 0: return "a map";
            case 6: return "a boolean";
            default: return "a string";
        }
    }
    static bool accepts(std::size_t field, Scalar kind) {
        switch (field) {
            case 0: return false;
            case 1: case 2: case 3: return kind == Scalar::String;
            case 4: case 5: return kind == Scalar::String || kind == Scalar::Null;
            default: return kind == Scalar::Bool || kind == Scalar::Null;
        }
    }

    template <class Store>
    bool scalar(Scalar kind, std::string_view found, Span s, Store&& store) {
        if (depth_ == 0) return invalid_type(found, RawConfig::expecting, s.end);
        if (depth_ == 2 && in_probes_) return invalid_type(found, "a boolean", s.end);
        auto field = field_here();
        if (!field) return true;  // an unknown key's value, or deeper
        if (*field == RawConfig::field_count) return fail("trailing characters", s.begin + 1);
        ++index_;
        if (!accepts(*field, kind)) return invalid_type(found, expected_for(*field), s.end);
        store(*field);
        return true;
    }

    bool open(bool object, Span s) {
        std::string_view found = object ? "map" : "sequence";
        if (depth_ == 0) {
            object_form_ = object;
        } else if (depth_ == 1) {
            auto field = field_here();
            if (field) {
                if (*field == RawConfig::field_count) return fail("trailing characters", s.begin + 1);
                ++index_;
                if (*field != 0 || !object) return invalid_type(found, expected_for(*field), s.end);
                in_probes_ = true;
            }
        } else if (depth_ == 2 && in_probes_) {
            return invalid_type(found, "a boolean", s.end);
        }
        ++depth_;
        return true;
    }

    bool close(Span s) {
        --depth_;
        if (depth_ == 1) in_probes_ = false;
        if (depth_ == 0 && !object_form_) {
            for (std::size_t i = index_; i < RawConfig::field_count; ++i) {
                if (kDefaulted[i]) continue;
                return fail(fmt::format("invalid length {}, expected {} with {} elements", i, RawConfig::expecting,
                                        RawConfig::field_count),
                            s.begin);
            }
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool object_form_ = true;
    bool in_probes_ = false;
    bool seen_[RawConfig::field_count] = {};
    std::optional<std::size_t> field_;  // object form: the field of the last key
    std::size_t index_ = 0;             // array form: the next element's field
    std::string probe_;
};

}  // namespace

// ---- reading --------------------------------------------------------------------------------

std::optional<std::size_t> RawConfig::field_index(std::string_view key) {
    static constexpr std::string_view kKeys[field_count] = {
        "probes", "url", "slot", "seed", "client_version", "password", "sound_cue"};
    for (std::size_t i = 0; i < field_count; ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

namespace {

// What the reader accepts; whatever else reads the file reads it with the same limits.
ks_base::json_text::Options reader_options() {
    ks_base::json_text::Options options;
    options.max_depth = kMaxDepth;
    options.dialect = ks_base::json_text::Dialect::Config;
    return options;
}

}  // namespace

std::expected<RawConfig, JsonError> parse_raw(std::string_view text) {
    ConfigHandler handler;
    if (auto r = ks_base::json_text::read(text, handler, reader_options()); !r) {
        auto p = ks_base::json_text::position_of(text, r.error().offset);
        return std::unexpected(JsonError{std::move(r.error().message), p.line, p.column});
    }
    return std::move(handler.config);
}

bool is_valid_utf8(std::string_view s) { return ks_base::json_text::valid_utf8(s); }

namespace {

// Editors on Windows begin UTF-8 files with the byte-order mark; it is not part of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(std::string_view s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    }
    return true;
}

}  // namespace

std::expected<std::string, ReadError> read_text_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        auto err = platform::os::last_error();
        return std::unexpected(ReadError{err.code == ENOENT, err.to_string()});
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = platform::os::last_error();
            ::close(fd);
            return std::unexpected(ReadError{false, err.to_string()});
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    if (!is_valid_utf8(text)) {
        return std::unexpected(ReadError{false, std::string(kNotUtf8)});
    }
    return text;
}

std::expected<RawConfig, ks_base::Error> load(const std::expected<std::string, ReadError>& read) {
    if (!read) {
        if (read.error().not_found) return RawConfig{};
        return std::unexpected(ks_base::Error("failed to read tyconfig.json", ks_base::Error(read.error().message)));
    }
    std::string_view text = *read;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    if (is_blank(text)) return RawConfig{};
    auto config = parse_raw(text);
    if (!config) {
        return std::unexpected(
            ks_base::Error("failed to parse tyconfig.json", ks_base::Error(config.error().to_string())));
    }
    return std::move(*config);
}

std::string credential_target(std::string_view url, std::string_view slot) {
    std::string target = "Kestrune Tessary room password [";
    write_json_string(target, url);
    target += ',';
    write_json_string(target, slot);
    target += ']';
    return target;
}

std::expected<RawConfig, ks_base::Error> load_from(const std::filesystem::path& folder,
                                          platform::os::CredentialStore& store) {
    auto path = folder / kFileName;
    auto config = load(read_text_file(path));
    if (!config) {
        return std::unexpected(ks_base::Error(fmt::format("config file {}", path.string()), config.error()));
    }
    note_read(folder, ReadAddress{config->url, config->slot, config->password});
    if (!config->password) {
        auto stored = store.read(credential_target(config->url, config->slot));
        if (!stored) {
            ks_base::log::warn(kTarget,
                      "config: the stored room password could not be read ({}); going on without one",
                      stored.error());
        } else if (*stored) {
            config->password = std::move(**stored);
        }
    }
    return config;
}

std::expected<RawConfig, ks_base::Error> load_beside_dll() {
    auto folder = utils::client_dll_path();
    if (!folder) return std::unexpected(folder.error());
    return load_from(*folder, platform::os::credential_store());
}

// ---- writing --------------------------------------------------------------------------------

namespace {

std::atomic<bool> g_session_only_noticed{false};
std::atomic<void (*)()> g_rewrite_pause{nullptr};

// What the client last read of each folder's file, or last wrote to it.
struct LastReads {
    std::mutex mutex;
    std::map<std::string, ReadAddress, std::less<>> by_folder;
};
LastReads& last_reads() {
    static LastReads reads;
    return reads;
}

std::optional<ReadAddress> last_read(const std::filesystem::path& folder) {
    auto& reads = last_reads();
    std::lock_guard lock(reads.mutex);
    auto it = reads.by_folder.find(folder.string());
    if (it == reads.by_folder.end()) return std::nullopt;
    return it->second;
}

// A player's edit that lands while the client rewrites the file is found by reading the file
// again just before the replace; the rewrite starts over from that edit this many times at most.
constexpr int kRewriteAttempts = 4;

// Writes `text` to a temporary file beside `target` and flushes it to the disk. The file takes
// `mode` when the target exists (a file the player made private stays private; it is created
// private, so that it never shows a password to others in between), else the process's default.
std::expected<platform::os::TemporaryFile, platform::os::SystemError> write_temporary(
    const std::filesystem::path& target, std::string_view text, std::optional<mode_t> mode) {
    auto temp = platform::os::TemporaryFile::create(target, mode ? std::optional<unsigned>(*mode) : std::nullopt);
    if (!temp) return std::unexpected(temp.error());
    if (auto written = temp->write(text); !written) return std::unexpected(written.error());
    if (auto closed = temp->close(); !closed) return std::unexpected(closed.error());
    return std::move(*temp);
}

// The file also holds tables other parts of the client read (the flag poll's extra location flags
// and sweep groups, for one): the members this record does not know are written back as they were
// read, after its own. They are read with the reader's own limits: a file the reader took must not
// lose the player's members here. One that cannot be read again is an error, and the caller
// leaves the file as it is.
std::expected<std::string, ks_base::Error> with_unknown_members(std::string text, std::string_view previous) {
    // Editors on some systems put a byte-order mark in front of the text.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (previous.starts_with(kByteOrderMark)) previous.remove_prefix(kByteOrderMark.size());
    auto parsed = ks_base::json_text::parse_value(previous, reader_options());
    if (!parsed) {
        return std::unexpected(ks_base::Error("failed to read tyconfig.json again",
                                              ks_base::Error(ks_base::json_text::render(previous, parsed.error()))));
    }
    if (!parsed->is_object()) return text;
    std::string extra;
    for (const auto& member : parsed->get_object()) {
        if (RawConfig::field_index(member.key())) continue;
        extra += ",\n  ";
        write_json_string(extra, member.key());
        extra += ": ";
        extra += boost::json::serialize(member.value());
    }
    if (extra.empty()) return text;
    constexpr std::string_view kClose = "\n}\n";
    text.insert(text.size() - kClose.size(), extra);
    return text;
}

// The file text with "password" written as `password`.
std::string pretty_json_with_password(const RawConfig& config, const std::optional<std::string>& password);

// Rewrites `folder`'s file with the client's url and slot (`mine`); with `clear_password`, also
// without the password, when the file's password is the one the client last read beside that
// address. Everything else stays as the file holds it at that moment (a missing or blank file takes
// `mine`, without a password).
std::expected<void, ks_base::Error> rewrite(const std::filesystem::path& folder, const RawConfig& mine, bool clear_password) {
    const auto path = folder / kFileName;
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        auto read = read_text_file(path);
        if (!read && !read.error().not_found && read.error().message != kNotUtf8) {
            return std::unexpected(ks_base::Error(read.error().message));
        }
        auto file = load(read);
        if (!file) {
            ks_base::log::warn(kTarget, "config: the client's rewrite left tyconfig.json as it is: {}", file.error().chain());
            return {};
        }
        const bool have_file = read && !is_blank(*read);
        const ReadAddress in_file{file->url, file->slot, file->password};
        // A file the client has not read yet counts as read just now.
        const ReadAddress before = last_read(folder).value_or(in_file);

        RawConfig out = have_file ? *file : mine;
        if (!have_file) out.password.reset();
        if (in_file.url == before.url) out.url = mine.url;
        if (in_file.slot == before.slot) out.slot = mine.slot;
        if (clear_password && in_file.password == before.password && out.url == mine.url && out.slot == mine.slot) {
            out.password.reset();
        }
        std::string text = pretty_json_with_password(out, out.password);
        if (have_file) {
            auto whole = with_unknown_members(std::move(text), *read);
            if (!whole) {
                ks_base::log::warn(kTarget, "config: the client's rewrite left tyconfig.json as it is: {}",
                                   whole.error().chain());
                return {};
            }
            text = std::move(*whole);
        }

        std::optional<mode_t> mode;
        if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
        auto temp = write_temporary(path, text, mode);
        if (!temp) return std::unexpected(ks_base::Error(temp.error().to_string()));
        if (auto pause = g_rewrite_pause.load(std::memory_order_acquire)) pause();

        // An edit saved since the read above would be lost by the replace: start over from it.
        auto again = read_text_file(path);
        const bool unchanged = read ? (again && *again == *read)
                                    : (!again && again.error().not_found == read.error().not_found &&
                                       again.error().message == read.error().message);
        if (!unchanged) continue;  // the temporary goes with `temp`
        if (auto replaced = temp->put_in_place(); !replaced) {
            return std::unexpected(ks_base::Error(replaced.error().to_string()));
        }
        note_read(folder, ReadAddress{out.url, out.slot, out.password});
        return {};
    }
    ks_base::log::warn(kTarget, "config: tyconfig.json kept changing while the client rewrote it; it is left as last saved");
    return {};
}

}  // namespace

void reset_session_only_notice() { g_session_only_noticed.store(false); }

void note_read(const std::filesystem::path& folder, ReadAddress read) {
    auto& reads = last_reads();
    std::lock_guard lock(reads.mutex);
    reads.by_folder.insert_or_assign(folder.string(), std::move(read));
}

void set_rewrite_pause(void (*pause)()) { g_rewrite_pause.store(pause, std::memory_order_release); }

std::expected<void, ks_base::Error> save_address_to(const std::filesystem::path& folder, const RawConfig& config) {
    return rewrite(folder, config, false);
}

std::expected<void, ks_base::Error> save_address_beside_dll(const RawConfig& config) {
    auto folder = utils::client_dll_path();
    if (!folder) return std::unexpected(folder.error());
    return save_address_to(*folder, config);
}

std::expected<void, ks_base::Error> save_to(const std::filesystem::path& folder, const RawConfig& config,
                                   platform::os::CredentialStore& store) {
    // The store first: the file gives the password up only once the store holds it.
    auto target = credential_target(config.url, config.slot);
    std::expected<void, platform::os::SystemError> kept;
    if (config.password && !config.password->empty()) {
        kept = store.write(target, *config.password);
        if (kept && !store.persistent() && !g_session_only_noticed.exchange(true)) {
            ks_base::log::info(kTarget,
                      "config: no protected credential storage answered; the room password is kept "
                      "in memory for this session only");
        }
    } else {
        kept = store.remove(target);
    }

    auto written = rewrite(folder, config, kept.has_value());
    if (!written) return written;
    if (!kept) {
        return std::unexpected(ks_base::Error("could not keep the room password in the credential storage",
                                     ks_base::Error(kept.error().to_string())));
    }
    return {};
}

std::expected<void, ks_base::Error> save_beside_dll(const RawConfig& config) {
    auto folder = utils::client_dll_path();
    if (!folder) return std::unexpected(folder.error());
    return save_to(*folder, config, platform::os::credential_store());
}

void write_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

namespace {
void write_key(std::string& out, std::string_view key) {
    out += "  ";
    write_json_string(out, key);
    out += ": ";
}
}  // namespace

void write_optional_text_field(std::string& out, std::string_view key,
                               const std::optional<std::string>& value) {
    write_key(out, key);
    if (value) write_json_string(out, *value);
    else out += "null";
}

namespace {

std::string pretty_json_with_password(const RawConfig& config, const std::optional<std::string>& password) {
    std::string out = "{\n";
    if (!config.probes.empty()) {
        write_key(out, "probes");
        out += "{\n";
        bool first = true;
        for (const auto& [name, on] : config.probes) {
            if (!first) out += ",\n";
            first = false;
            out += "    ";
            write_json_string(out, name);
            out += on ? ": true" : ": false";
        }
        out += "\n  },\n";
    }
    write_key(out, "url");
    write_json_string(out, config.url);
    out += ",\n";
    write_key(out, "slot");
    write_json_string(out, config.slot);
    out += ",\n";
    write_key(out, "seed");
    write_json_string(out, config.seed);
    out += ",\n";
    write_optional_text_field(out, "client_version", config.client_version);
    out += ",\n";
    write_optional_text_field(out, "password", password);
    if (config.sound_cue) {
        out += ",\n";
        write_key(out, "sound_cue");
        out += *config.sound_cue ? "true" : "false";
    }
    out += "\n}\n";
    return out;
}

}  // namespace

// The client never writes a password into the file: it lives in the credential storage.
std::string to_pretty_json(const RawConfig& config) { return pretty_json_with_password(config, std::nullopt); }

}  // namespace shared::config
