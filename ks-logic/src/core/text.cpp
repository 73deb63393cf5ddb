/*
 * Cleans, cuts and splits text that may hold malformed UTF-8. for_each_char is the shared walker:
 * it hands out whole characters, or single bytes where the input is not well formed, and the log,
 * printable and word-splitting functions build on it. push_sanitized walks by itself with looser
 * rules about what starts a sequence. The command check at the end chains the word splitter and
 * collect_chain. Nothing is kept between calls, and the returned string_views point into the
 * caller's text, so they last only as long as it does.
 */
#include "ks_logic/core/text.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>

namespace ks_logic::text {

namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Bytes a UTF-8 sequence that starts with `lead` claims (1 for a stray byte, which then stands
// for one character of its own).
std::size_t sequence_length(unsigned char lead) {
    // Tested from the top down: 0xF8 to 0xFF fail here and give 1 on the next line, while
    // continuation bytes 0x80 to 0xBF fall through to the last one.
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// One underscore replaces each ASCII byte that is not a letter or digit and each multi-byte
// sequence, so the four bytes of "a-é" become "a__".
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
        // A sequence cut short takes only the continuation bytes that are there: E2 82 41 gives
        // one underscore and then 'A', so a broken lead cannot swallow the text after it.
        std::size_t used = 1;
        while (used < n && i + used < text.size() && continuation(static_cast<unsigned char>(text[i + used]))) ++used;
        i += used;
    }
}

std::string sanitize(std::string_view text) {
    std::string out;
    // Enough for the whole result, since each output byte stands for at least one input byte.
    out.reserve(text.size());
    push_sanitized(out, text);
    return out;
}

namespace {

// The length of the well-formed character at the start of `text`, or 0 when its first byte does
// not start one.
std::size_t char_length(std::string_view text) {
    // front() needs a non-empty view; both callers check for remaining text first.
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could begin only overlong forms, and leads above 0xF4 only values past
    // U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4) return 0;
    const std::size_t n = sequence_length(lead);
    if (text.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!continuation(static_cast<unsigned char>(text[i]))) return 0;
    }
    return n;
}

}  // namespace

void for_each_char(std::string_view text, const std::function<void(std::string_view)>& f) {
    while (!text.empty()) {
        // A malformed lead still counts as one byte, so the loop advances on any input and each
        // byte reaches f exactly once.
        const std::size_t n = std::max<std::size_t>(char_length(text), 1);
        f(text.substr(0, n));
        text.remove_prefix(n);
    }
}

// Counts characters rather than bytes and does not cut inside a well-formed one: a limit of 2 on
// "aéb" returns three bytes. A limit past the end returns the whole text.
std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < chars && at < text.size(); ++taken) {
        at += std::max<std::size_t>(char_length(text.substr(at)), 1);
    }
    return text.substr(0, at);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::string peer_log_text(std::string_view text) {
    constexpr std::size_t kChars = 64;
    std::string out;
    std::size_t taken = 0;
    for_each_char(text, [&](std::string_view ch) {
        // for_each_char cannot be stopped early, so characters after the 64th are still visited
        // but ignored.
        if (taken++ >= kChars) return;
        const auto c = static_cast<unsigned char>(ch.front());
        // A well-formed one-byte character is below 0x80, so the upper test catches DEL and stray
        // bytes alike.
        const bool control = ch.size() == 1 && (c < 0x20 || c >= 0x7F);
        // C1 controls are two-byte characters U+0080..U+009F.
        const bool c1 = ch.size() == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0;
        if (control || c1) {
            out.push_back('?');
        } else {
            out.append(ch);
        }
    });
    return out;
}

void push_ascii_printable(std::string& out, std::string_view text) {
    for_each_char(text, [&](std::string_view ch) {
        const auto c = static_cast<unsigned char>(ch.front());
        // A multi-byte character gives a single '?', not one for each of its bytes.
        out.push_back(ch.size() == 1 && c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
    });
}

}  // namespace ks_logic::text

namespace ks_logic::text {

std::string format_u64_decimal(std::uint64_t value) { return std::to_string(value); }

namespace {

// The code point of one UTF-8 character as for_each_char hands it (a stray byte stands for itself).
char32_t code_point(std::string_view ch) {
    const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(ch[i])); };
    switch (ch.size()) {
        // The masks strip the length marker of the lead and the top two bits of each continuation
        // byte: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        default: return b(0);
    }
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    std::size_t start = 0;
    bool in_word = false;
    for_each_char(text, [&](std::string_view ch) {
        const bool space = unicode_space(code_point(ch));
        // A word is closed only when one is open, so leading and repeated spaces produce no empty
        // words.
        if (space && in_word) {
            words.push_back(text.substr(start, at - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = at;
            in_word = true;
        }
        at += ch.size();
    });
    // Text that ends inside a word has no space to close it, so the last word is added here.
    if (in_word) words.push_back(text.substr(start));
    return words;
}

// Joins the words with nothing between them, lowercases ASCII letters and drops whatever is not an
// ASCII letter or digit: "Serpent-" and "Hunter!" give "serpenthunter".
std::string collect_chain(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::string_view word : words) {
        for (char c : word) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 'A' && u <= 'Z') {
                out.push_back(static_cast<char>(u - 'A' + 'a'));
            } else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
                out.push_back(c);
            }
        }
    }
    return out;
}

bool is_serpent_hunter_request(std::string_view message) {
    auto words = split_unicode_whitespace(message);
    if (words.size() < 2) return false;
    const std::string_view first = words.front();
    // Five bytes are the prefix and the four letters of the hint word, which keeps first[i + 1]
    // below in range.
    if (first.size() != 5 || (first[0] != '/' && first[0] != '!')) return false;
    constexpr std::string_view hint = "hint";
    for (std::size_t i = 0; i < hint.size(); ++i) {
        const auto c = static_cast<unsigned char>(first[i + 1]);
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        if (lower != hint[i]) return false;
    }
    // The command word has to go first, or its letters would lead the chain and the comparison
    // would fail.
    words.erase(words.begin());
    return collect_chain(words) == "serpenthunter";
}

}  // namespace ks_logic::text
