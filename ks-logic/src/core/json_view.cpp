/*
 * Gives the slot-data readers a fixed visiting order for object members, strict parsing of decimal
 * keys, and splitting and trimming of text at Unicode white space. Both key parsers strip the sign
 * themselves and leave digits and range to parse_digits. Both text functions walk the input
 * through next_scalar, which moves the position forward by at least one byte per call, so their
 * loops end on malformed UTF-8 too. The results point into the caller's object or text and must
 * not outlive it.
 */
#include "core/json_view.hpp"

#include <algorithm>

namespace ks_logic::slot_data::detail {

std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& obj) {
    std::vector<const boost::json::key_value_pair*> out;
    out.reserve(obj.size());
    for (const auto& kv : obj) {
        out.push_back(&kv);
    }
    // std::string_view compares as unsigned bytes, which is the order the slot data is read in.
    std::sort(out.begin(), out.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    return out;
}

namespace {

// Reads digits up to and including `limit`; an empty text or any other character gives nothing.
// The limit must be at least 9, or `limit - d` could wrap.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t limit) {
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value * 10 + d can neither pass the limit nor wrap. With
        // limit 255 and value 25, digit 5 passes because (255 - 5) / 10 is 25, while digit 6 fails
        // because (255 - 6) / 10 is 24.
        if (value > (limit - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parse_i64_key(std::string_view key) {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
    // without the minus are not.
    const auto magnitude = parse_digits(key, negative ? max + 1 : max);
    if (!magnitude) {
        return std::nullopt;
    }
    if (negative) {
        // Two's complement negation covers the magnitude 2^63 as well.
        return static_cast<std::int64_t>(~*magnitude + 1);
    }
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint32_t> parse_u32_key(std::string_view key) {
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
    }
    const auto value = parse_digits(key, std::numeric_limits<std::uint32_t>::max());
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one scalar at `pos` and advances past it; a malformed byte stands for itself and is
// never white space.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    char32_t c = lead;
    if (lead >= 0xC0 && lead < 0xE0) {
        len = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        len = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        len = 4;
        c = lead & 0x07;
    } else if (lead >= 0x80) {
        ++pos;
        return 0xFFFD;
    }
    // The text ends inside the sequence, so the lead byte is passed over alone.
    if (pos + len > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto cont = static_cast<unsigned char>(text[pos + i]);
        if ((cont & 0xC0) != 0x80) {
            // Skips just the lead byte, not the whole expected length. In C3 followed by a space,
            // the space is then decoded by itself and still separates tokens.
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    pos += len;
    return c;
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        // Remembers where the scalar begins, because next_scalar moves `pos` past it and a token
        // has to end before the white space.
        const std::size_t at = pos;
        if (is_white_space(next_scalar(text, pos))) {
            if (start != std::string_view::npos) {
                tokens.push_back(text.substr(start, at - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) {
        tokens.push_back(text.substr(start));
    }
    return tokens;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (!is_white_space(next_scalar(text, pos))) {
            if (first == std::string_view::npos) {
                first = at;
            }
            // Moves to just after each non-white scalar, so inner white space is kept: " a b "
            // gives first 1 and end 4, which is "a b".
            end = pos;
        }
    }
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, end - first);
}

}  // namespace ks_logic::slot_data::detail
