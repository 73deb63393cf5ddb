#include "shared/config.hpp"
#include "shared/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/os/credentials.hpp"
#include "platform/os/error.hpp"
#include "shared/log.hpp"
#include "shared/utils.hpp"

namespace shared::config {

namespace {
constexpr std::string_view kTarget = "shared::config";
constexpr std::string_view kFileName = "tyconfig.json";
// Deeper nesting than this is refused before it can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;
}  // namespace

std::string JsonError::to_string() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace detail {

// A strict JSON reader over one text, read front to back without building a tree, so that the
// record reader can refuse a repeated key, keep the order of its checks and say where the
// problem is.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void skip_ws() {
        while (index_ < text_.size()) {
            char c = text_[index_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++index_;
        }
    }
    // The next byte after white space, or nothing at the end.
    std::optional<char> peek_ws() {
        skip_ws();
        return peek();
    }
    std::optional<char> peek() const {
        if (index_ < text_.size()) return text_[index_];
        return std::nullopt;
    }
    void eat() { ++index_; }

    // An error placed at the last byte read.
    JsonError error(std::string message) const { return at(index_, std::move(message)); }
    // An error placed at the next byte.
    JsonError peek_error(std::string message) const {
        return at(std::min(index_ + 1, text_.size()), std::move(message));
    }

    // Opens one nesting level; the bracket is still ahead.
    std::expected<void, JsonError> enter() {
        if (depth_ >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
        ++depth_;
        eat();
        return {};
    }
    void leave() { --depth_; }

    // ---- objects: next key, colon, end --------------------------------------------------------

    // The next key of an object, or nothing at its closing brace (left unread).
    std::expected<std::optional<std::string>, JsonError> next_key(bool& first) {
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*c == '}') return std::optional<std::string>{};
        if (!first) {
            if (*c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
            eat();
            c = peek_ws();
        }
        first = false;
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*c == '}') return std::unexpected(peek_error("trailing comma"));
        if (*c != '"') return std::unexpected(peek_error("key must be a string"));
        eat();
        auto key = read_string_body();
        if (!key) return std::unexpected(key.error());
        return std::optional<std::string>{std::move(*key)};
    }
    std::expected<void, JsonError> colon() {
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*c != ':') return std::unexpected(peek_error("expected `:`"));
        eat();
        return {};
    }
    std::expected<void, JsonError> end_object() {
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*c == ',') return std::unexpected(peek_error("trailing comma"));
        if (*c != '}') return std::unexpected(peek_error("trailing characters"));
        eat();
        leave();
        return {};
    }

    // ---- arrays: next element, end ------------------------------------------------------------

    // True when another element follows (positioned at it); false at the closing bracket (left
    // unread).
    std::expected<bool, JsonError> next_element(bool& first) {
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*c == ']') return false;
        if (!first) {
            if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
            eat();
            c = peek_ws();
        }
        first = false;
        if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*c == ']') return std::unexpected(peek_error("trailing comma"));
        return true;
    }
    std::expected<void, JsonError> end_array() {
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*c == ',') {
            eat();
            auto after = peek_ws();
            if (after == ']') return std::unexpected(peek_error("trailing comma"));
            return std::unexpected(peek_error("trailing characters"));
        }
        if (*c != ']') return std::unexpected(peek_error("trailing characters"));
        eat();
        leave();
        return {};
    }

    // ---- typed values -------------------------------------------------------------------------

    std::expected<std::string, JsonError> read_string() {
        auto c = peek_ws();
        if (c != '"') return std::unexpected(invalid_type("a string"));
        eat();
        return read_string_body();
    }
    std::expected<bool, JsonError> read_bool() {
        auto c = peek_ws();
        if (c == 't' || c == 'f') {
            eat();
            auto ok = literal(*c == 't' ? "rue" : "alse");
            if (!ok) return std::unexpected(ok.error());
            return *c == 't';
        }
        return std::unexpected(invalid_type("a boolean"));
    }
    // True (and the null read) when the next value is null.
    std::expected<bool, JsonError> read_null() {
        if (peek_ws() != 'n') return false;
        eat();
        auto ok = literal("ull");
        if (!ok) return std::unexpected(ok.error());
        return true;
    }

    // Reads and drops one value of any kind.
    std::expected<void, JsonError> skip_value() {
        auto c = peek_ws();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        switch (*c) {
            case 'n': eat(); return literal("ull");
            case 't': eat(); return literal("rue");
            case 'f': eat(); return literal("alse");
            case '"': {
                eat();
                auto s = read_string_body();
                if (!s) return std::unexpected(s.error());
                return {};
            }
            case '[': {
                if (auto ok = enter(); !ok) return ok;
                bool first = true;
                for (;;) {
                    auto more = next_element(first);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    if (auto ok = skip_value(); !ok) return ok;
                }
                return end_array();
            }
            case '{': {
                if (auto ok = enter(); !ok) return ok;
                bool first = true;
                for (;;) {
                    auto key = next_key(first);
                    if (!key) return std::unexpected(key.error());
                    if (!*key) break;
                    if (auto ok = colon(); !ok) return ok;
                    if (auto ok = skip_value(); !ok) return ok;
                }
                return end_object();
            }
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    auto n = read_number();
                    if (!n) return std::unexpected(n.error());
                    return {};
                }
                return std::unexpected(peek_error("expected value"));
        }
    }

    // The refusal of the value ahead, which is not what `expected` names: "invalid type: <what
    // was found>, expected <expected>". A scalar is read so that the error names it; a reading
    // failure of its own wins.
    JsonError invalid_type(std::string_view expected) {
        auto c = peek_ws();
        if (!c) return peek_error("EOF while parsing a value");
        std::string found;
        bool container = false;
        switch (*c) {
            case 'n': {
                eat();
                if (auto ok = literal("ull"); !ok) return ok.error();
                found = "null";
                break;
            }
            case 't':
            case 'f': {
                eat();
                if (auto ok = literal(*c == 't' ? "rue" : "alse"); !ok) return ok.error();
                found = *c == 't' ? "boolean `true`" : "boolean `false`";
                break;
            }
            case '"': {
                eat();
                auto s = read_string_body();
                if (!s) return s.error();
                found = "string ";
                write_json_string(found, *s);
                break;
            }
            case '[': found = "sequence"; container = true; break;
            case '{': found = "map"; container = true; break;
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    auto n = read_number();
                    if (!n) return n.error();
                    found = std::move(*n);
                    break;
                }
                return peek_error("expected value");
        }
        auto message = fmt::format("invalid type: {}, expected {}", found, expected);
        return container ? peek_error(std::move(message)) : error(std::move(message));
    }

    bool at_end() {
        skip_ws();
        return index_ >= text_.size();
    }

private:
    JsonError at(std::size_t index, std::string message) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return JsonError{std::move(message), line, index - line_start};
    }

    std::expected<void, JsonError> literal(std::string_view rest) {
        for (char expected : rest) {
            auto c = peek();
            if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
            eat();
            if (*c != expected) return std::unexpected(error("expected ident"));
        }
        return {};
    }

    std::expected<unsigned, JsonError> hex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            auto c = peek();
            if (!c) return std::unexpected(peek_error("EOF while parsing a string"));
            eat();
            unsigned digit;
            if (*c >= '0' && *c <= '9') digit = static_cast<unsigned>(*c - '0');
            else if (*c >= 'a' && *c <= 'f') digit = static_cast<unsigned>(*c - 'a' + 10);
            else if (*c >= 'A' && *c <= 'F') digit = static_cast<unsigned>(*c - 'A' + 10);
            else return std::unexpected(error("invalid escape"));
            value = value * 16 + digit;
        }
        return value;
    }


    // The rest of a string whose opening quote has been read.
    std::expected<std::string, JsonError> read_string_body() {
        std::string out;
        for (;;) {
            auto c = peek();
            if (!c) return std::unexpected(peek_error("EOF while parsing a string"));
            eat();
            auto byte = static_cast<unsigned char>(*c);
            if (*c == '"') return out;
            if (byte < 0x20) {
                return std::unexpected(
                    error("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            if (*c != '\\') {
                out.push_back(*c);
                continue;
            }
            auto e = peek();
            if (!e) return std::unexpected(peek_error("EOF while parsing a string"));
            eat();
            switch (*e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return std::unexpected(unit.error());
                    char32_t cp = *unit;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (peek() != '\\') {
                            return std::unexpected(error("unexpected end of hex escape"));
                        }
                        eat();
                        if (peek() != 'u') {
                            return std::unexpected(error("unexpected end of hex escape"));
                        }
                        eat();
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) {
                            return std::unexpected(error("lone leading surrogate in hex escape"));
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    shared::append_utf8(out, cp);
                    break;
                }
                default: return std::unexpected(error("invalid escape"));
            }
        }
    }

    static bool is_digit(std::optional<char> c) { return c && *c >= '0' && *c <= '9'; }

    // Reads a number and describes it for a type error: "integer `5`" or "floating point `1.5`".
    std::expected<std::string, JsonError> read_number() {
        std::size_t start = index_;
        bool integral = true;
        if (peek() == '-') eat();
        if (peek() == '0') {
            eat();
            if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
        } else if (is_digit(peek())) {
            while (is_digit(peek())) eat();
        } else {
            return std::unexpected(peek_error("invalid number"));
        }
        if (peek() == '.') {
            integral = false;
            eat();
            if (!is_digit(peek())) return std::unexpected(peek_error("invalid number"));
            while (is_digit(peek())) eat();
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            eat();
            if (peek() == '+' || peek() == '-') eat();
            if (!is_digit(peek())) return std::unexpected(peek_error("invalid number"));
            while (is_digit(peek())) eat();
        }
        std::string_view digits = text_.substr(start, index_ - start);
        if (integral) {
            const char* first = digits.data();
            const char* last = digits.data() + digits.size();
            if (digits.front() == '-') {
                std::int64_t v;
                if (std::from_chars(first, last, v).ec == std::errc{}) {
                    return fmt::format("integer `{}`", v);
                }
            } else {
                std::uint64_t v;
                if (std::from_chars(first, last, v).ec == std::errc{}) {
                    return fmt::format("integer `{}`", v);
                }
            }
        }
        double v = std::strtod(std::string(digits).c_str(), nullptr);
        if (!std::isfinite(v)) return std::unexpected(error("number out of range"));
        return fmt::format("floating point `{}`", v);
    }

    std::string_view text_;
    std::size_t index_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace detail

using detail::JsonReader;

// ---- reading --------------------------------------------------------------------------------

std::optional<std::size_t> RawConfig::field_index(std::string_view key) {
    static constexpr std::string_view kKeys[field_count] = {
        "probes", "url", "slot", "seed", "client_version", "password", "sound_cue"};
    for (std::size_t i = 0; i < field_count; ++i) {
        if (kKeys[i] == key) return i;
    }
    return std::nullopt;
}

std::expected<ProbeMap, JsonError> read_probes_map(JsonReader& reader) {
    if (reader.peek_ws() != '{') return std::unexpected(reader.invalid_type("a map"));
    if (auto ok = reader.enter(); !ok) return std::unexpected(ok.error());
    ProbeMap map;
    bool first = true;
    for (;;) {
        auto key = reader.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto ok = reader.colon(); !ok) return std::unexpected(ok.error());
        auto on = reader.read_bool();
        if (!on) return std::unexpected(on.error());
        map.insert_or_assign(std::move(**key), *on);
    }
    if (auto ok = reader.end_object(); !ok) return std::unexpected(ok.error());
    return map;
}

namespace {

std::expected<std::optional<std::string>, JsonError> read_optional_string(JsonReader& reader) {
    auto null = reader.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<std::string>{};
    auto s = reader.read_string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>{std::move(*s)};
}

std::expected<std::optional<bool>, JsonError> read_optional_bool(JsonReader& reader) {
    auto null = reader.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<bool>{};
    auto b = reader.read_bool();
    if (!b) return std::unexpected(b.error());
    return std::optional<bool>{*b};
}

// Reads field `index` of the record from the value at the reader's position.
std::expected<void, JsonError> read_field(JsonReader& reader, std::size_t index, RawConfig& out) {
    auto store = [](auto result, auto& field) -> std::expected<void, JsonError> {
        if (!result) return std::unexpected(result.error());
        field = std::move(*result);
        return {};
    };
    switch (index) {
        case 0: return store(read_probes_map(reader), out.probes);
        case 1: return store(reader.read_string(), out.url);
        case 2: return store(reader.read_string(), out.slot);
        case 3: return store(reader.read_string(), out.seed);
        case 4: return store(read_optional_string(reader), out.client_version);
        case 5: return store(read_optional_string(reader), out.password);
        default: return store(read_optional_bool(reader), out.sound_cue);
    }
}

std::expected<RawConfig, JsonError> read_object_form(JsonReader& reader) {
    static constexpr std::string_view kKeys[RawConfig::field_count] = {
        "probes", "url", "slot", "seed", "client_version", "password", "sound_cue"};
    RawConfig out;
    bool seen[RawConfig::field_count] = {};
    bool first = true;
    for (;;) {
        auto key = reader.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto index = RawConfig::field_index(**key);
        if (index && seen[*index]) {
            return std::unexpected(reader.error(fmt::format("duplicate field `{}`", kKeys[*index])));
        }
        if (auto ok = reader.colon(); !ok) return std::unexpected(ok.error());
        if (!index) {
            if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
            continue;
        }
        seen[*index] = true;
        if (auto ok = read_field(reader, *index, out); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = reader.end_object(); !ok) return std::unexpected(ok.error());
    return out;
}

std::expected<RawConfig, JsonError> read_array_form(JsonReader& reader) {
    // Fields that may be left off the end of the array; client_version and password may not.
    static constexpr bool kDefaulted[RawConfig::field_count] = {true, true, true, true,
                                                                false, false, true};
    RawConfig out;
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < RawConfig::field_count; ++i) {
        if (!ended) {
            auto more = reader.next_element(first);
            if (!more) return std::unexpected(more.error());
            ended = !*more;
        }
        if (ended) {
            if (kDefaulted[i]) continue;
            return std::unexpected(reader.error(fmt::format(
                "invalid length {}, expected {} with {} elements", i, RawConfig::expecting,
                RawConfig::field_count)));
        }
        if (auto ok = read_field(reader, i, out); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = reader.end_array(); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace

std::expected<RawConfig, JsonError> RawConfig::deserialize(JsonReader& reader) {
    auto c = reader.peek_ws();
    if (c == '{') {
        if (auto ok = reader.enter(); !ok) return std::unexpected(ok.error());
        return read_object_form(reader);
    }
    if (c == '[') {
        if (auto ok = reader.enter(); !ok) return std::unexpected(ok.error());
        return read_array_form(reader);
    }
    return std::unexpected(reader.invalid_type(expecting));
}

std::expected<RawConfig, JsonError> parse_raw(std::string_view text) {
    JsonReader reader(text);
    auto config = RawConfig::deserialize(reader);
    if (!config) return config;
    if (!reader.at_end()) return std::unexpected(reader.peek_error("trailing characters"));
    return config;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

namespace {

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
    if (!is_valid_utf8(text)) {
        return std::unexpected(ReadError{false, "stream did not contain valid UTF-8"});
    }
    return text;
}

std::expected<RawConfig, Error> load(const std::expected<std::string, ReadError>& read) {
    if (!read) {
        if (read.error().not_found) return RawConfig{};
        return std::unexpected(Error("failed to read tyconfig.json", Error(read.error().message)));
    }
    if (is_blank(*read)) return RawConfig{};
    auto config = parse_raw(*read);
    if (!config) {
        return std::unexpected(
            Error("failed to parse tyconfig.json", Error(config.error().to_string())));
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

std::expected<RawConfig, Error> load_from(const std::filesystem::path& folder,
                                          platform::os::CredentialStore& store) {
    auto path = folder / kFileName;
    auto config = load(read_text_file(path));
    if (!config) {
        return std::unexpected(Error(fmt::format("config file {}", path.string()), config.error()));
    }
    if (!config->password) {
        auto stored = store.read(credential_target(config->url, config->slot));
        if (!stored) {
            log::warn(kTarget,
                      "config: the stored room password could not be read ({}); going on without one",
                      stored.error());
        } else if (*stored) {
            config->password = std::move(**stored);
        }
    }
    return config;
}

std::expected<RawConfig, Error> load_beside_dll() {
    auto folder = utils::client_dll_path();
    if (!folder) return std::unexpected(folder.error());
    return load_from(*folder, platform::os::credential_store());
}

// ---- writing --------------------------------------------------------------------------------

namespace {

std::atomic<bool> g_session_only_noticed{false};
std::atomic<unsigned> g_temp_serial{0};

// Writes `text` to a temporary file beside `target`, flushes it to the disk and renames it over
// `target`, so that a reader never sees half a file.
std::expected<void, platform::os::SystemError> write_atomically(const std::filesystem::path& target,
                                                                std::string_view text) {
    auto temp = target;
    // Two writers, even in one process, never share a temporary file.
    temp += fmt::format(".{}-{}.tmp", ::getpid(), g_temp_serial.fetch_add(1));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(platform::os::last_error());
    auto fail = [&] {
        auto err = platform::os::last_error();
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(err);
    };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail();
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail();
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail();
    // The rename itself reaches the disk with the folder's entry.
    if (int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

void reset_session_only_notice() { g_session_only_noticed.store(false); }

namespace {

// The file also holds tables other parts of the client read (the flag poll's extra location flags
// and sweep groups, for one): the members this record does not know are written back as they were
// read, after its own.
std::string with_unknown_members(std::string text, const std::filesystem::path& path) {
    auto previous = read_text_file(path);
    if (!previous) return text;
    boost::system::error_code ec;
    auto parsed = boost::json::parse(*previous, ec);
    if (ec || !parsed.is_object()) return text;
    std::string extra;
    for (const auto& member : parsed.get_object()) {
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

}  // namespace

std::expected<void, Error> save_to(const std::filesystem::path& folder, const RawConfig& config,
                                   platform::os::CredentialStore& store) {
    auto written = write_atomically(folder / kFileName, with_unknown_members(to_pretty_json(config), folder / kFileName));

    auto target = credential_target(config.url, config.slot);
    std::expected<void, platform::os::SystemError> kept;
    if (config.password && !config.password->empty()) {
        kept = store.write(target, *config.password);
        if (kept && !store.persistent() && !g_session_only_noticed.exchange(true)) {
            log::info(kTarget,
                      "config: no protected credential storage answered; the room password is kept "
                      "in memory for this session only");
        }
    } else {
        kept = store.remove(target);
    }

    if (!written) return std::unexpected(Error(written.error().to_string()));
    if (!kept) {
        return std::unexpected(Error("could not keep the room password in the credential storage",
                                     Error(kept.error().to_string())));
    }
    return {};
}

std::expected<void, Error> save_beside_dll(const RawConfig& config) {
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

std::string to_pretty_json(const RawConfig& config) {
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
    // The password lives in the credential storage, never in the file.
    write_optional_text_field(out, "password", std::nullopt);
    if (config.sound_cue) {
        out += ",\n";
        write_key(out, "sound_cue");
        out += *config.sound_cue ? "true" : "false";
    }
    out += "\n}\n";
    return out;
}

bool normalise_url(std::string_view address) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
    while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
    if (address.empty()) return false;
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return true;
    auto port = address.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace shared::config
