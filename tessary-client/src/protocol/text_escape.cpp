/*
 * Builds quoted JSON strings from raw bytes and repairs broken UTF-8 on the way. append_quoted
 * escapes or copies ASCII bytes one at a time and asks utf8_sequence_length about any byte of 0x80
 * or above. When that returns 0, invalid_prefix_length tells how many bytes a single replacement
 * character stands for, and the walk resumes right after them.
 */
#include "protocol/text_escape.hpp"

#include <cstdint>

namespace tessary_rs::protocol::detail {
namespace {

// Number of leading bytes of `text` that form the longest prefix of a valid sequence (the
// "maximal subpart"); at least 1, so that an invalid byte is always consumed.
std::size_t invalid_prefix_length(std::string_view text) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // The first byte is read without a check, so the text must not be empty.
    std::uint8_t lead = b(0);
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        // E0 and F0 need a higher second byte to rule out overlong forms; ED stops at 9F to
        // exclude surrogates, and F4 at 8F to stay within U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    // For E2 82 41 the loop stops at 41 and the result is 2, so one replacement covers E2 82 and
    // 41 is then read as a plain A.
    for (; i < need && i < text.size(); ++i) {
        std::uint8_t c = b(i);
        std::uint8_t l = i == 1 ? lo : std::uint8_t{0x80};
        std::uint8_t h = i == 1 ? hi : std::uint8_t{0xBF};
        if (c < l || c > h) break;
    }
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    auto lead = static_cast<std::uint8_t>(text[0]);
    if (lead < 0x80) return 1;
    // The lead alone decides this, so C0 gets 2 and F5 gets 4; neither can match below, because
    // the helper returns 1 for such leads.
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::size_t valid = invalid_prefix_length(text);
    return valid == need ? need : 0;
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) {
            std::size_t n = utf8_sequence_length(text.substr(i));
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                i += invalid_prefix_length(text.substr(i));
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace tessary_rs::protocol::detail
