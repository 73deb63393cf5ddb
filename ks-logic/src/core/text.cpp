#include "ks_logic/core/text.hpp"

#include <cstddef>
#include <cstdint>

namespace ks_logic::text {

namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Bytes a UTF-8 sequence that starts with `lead` claims (1 for a stray byte, which then stands
// for one character of its own).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void push_sanitized(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(ascii_alnum(c) ? static_cast<char>(c) : '_');
            ++i;
            continue;
        }
        out.push_back('_');
        const std::size_t n = sequence_length(c);
        std::size_t used = 1;
        while (used < n && i + used < text.size() && continuation(static_cast<unsigned char>(text[i + used]))) ++used;
        i += used;
    }
}

std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    push_sanitized(out, text);
    return out;
}

}  // namespace ks_logic::text
