/*
 * Shortens text to a byte limit at a UTF-8 character boundary and appends a mark with the number
 * of bytes dropped. The limit covers the kept text alone, so a clipped result can be longer than
 * it.
 */
#include "tessary_rs/util/peer_text.hpp"

#include <fmt/format.h>

namespace tessary_rs::util::peer_text {

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte dropped. For 61 C3 A9 and limit 2 that is A9, a continuation
    // byte, so the cut moves back to 1.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string cut_mark(std::size_t left_out) { return fmt::format(" [... {} more bytes]", left_out); }

std::string clip(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    const std::string_view kept = utf8_prefix(text, limit);
    std::string out(kept);
    out += cut_mark(text.size() - kept.size());
    return out;
}

bool clip_in_place(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    const std::size_t kept = utf8_prefix(text, limit).size();
    // Must be computed before resize changes text.size().
    const std::size_t left_out = text.size() - kept;
    text.resize(kept);
    text += cut_mark(left_out);
    text.shrink_to_fit();
    return true;
}

}  // namespace tessary_rs::util::peer_text
