/*
 * A recursive descent JSON parser that builds buffered values while moving one cursor, pos_,
 * forward through the text. parse_value picks a parser by the first character; lists and objects
 * call it again for their members, with next_element handling the separators and enter and leave
 * counting the depth. Errors are returned as values and passed up unchanged, which ends the parse.
 * Where a byte is at fault the cursor is generally moved past it before the error is made, because
 * at_here works out the position from the text before the cursor.
 */
#include "protocol/json_text.hpp"
#include "shared/utf8.hpp"

#include "protocol/text_escape.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tessary_rs::protocol::detail {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


}  // namespace

ReadError JsonText::at_here(ReadError error) const {
    std::size_t end = std::min(pos_, text_.size());
    std::string_view before = text_.substr(0, end);
    error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t last_nl = before.rfind('\n');
    error.column = last_nl == std::string_view::npos ? end : end - last_nl - 1;
    return error;
}

void JsonText::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Read<void> JsonText::enter() {
    // Each nested container costs further C++ stack frames, so this limit bounds the recursion.
    // With a limit of 2, "[[" is accepted and a third bracket is refused.
    if (depth_ >= max_depth_) return std::unexpected(syntax("recursion limit exceeded"));
    ++depth_;
    return {};
}

// Returns true once the closing bracket has been consumed. False means the cursor stands on the
// first byte of a member, with whitespace skipped and the end of the text ruled out, so the caller
// may peek at once.
Read<bool> JsonText::next_element(char close, bool first) {
    skip_ws();
    if (at_end()) {
        return std::unexpected(
            syntax(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
    }
    if (peek() == close) {
        ++pos_;
        return true;
    }
    if (!first) {
        if (peek() != ',') {
            ++pos_;
            return std::unexpected(
                syntax(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        ++pos_;
        skip_ws();
        if (at_end()) {
            return std::unexpected(
                syntax(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
        }
        // A bracket straight after a comma, as in "[1,]", must be refused here; otherwise the next
        // round would see a normal end.
        if (peek() == close) {
            ++pos_;
            return std::unexpected(syntax("trailing comma"));
        }
    }
    return false;
}

Read<BufferedValue> JsonText::parse_value() {
    skip_ws();
    if (at_end()) return std::unexpected(syntax("EOF while parsing a value"));
    char c = peek();
    switch (c) {
        case '{': return parse_object();
        case '[': return parse_list();
        case '"': {
            auto s = parse_string();
            if (!s) return std::unexpected(std::move(s.error()));
            return BufferedValue(std::move(*s));
        }
        case 't':
        case 'f':
        case 'n': return parse_literal();
        default:
            if (c == '-' || is_digit(c)) return parse_number();
            ++pos_;
            return std::unexpected(syntax("expected value"));
    }
}

Read<BufferedValue> JsonText::parse_literal() {
    static constexpr std::string_view words[] = {"true", "false", "null"};
    for (std::size_t w = 0; w < 3; ++w) {
        std::string_view word = words[w];
        // substr stops at the end of the text, so a cut-off word cannot match. Only the word's own
        // bytes are compared: in "[truex]" this yields true, and next_element then fails on the x.
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            if (w == 2) return BufferedValue(BufferedValue::Null{});
            return BufferedValue(w == 0);
        }
    }
    // Point at the first byte that breaks the word.
    std::string_view word = peek() == 't' ? words[0] : peek() == 'f' ? words[1] : words[2];
    // For "trie" two bytes match, and the cursor ends up just past the i. For a text ending in
    // "tr" nothing contradicts the word, so the end of the text is reported instead.
    std::size_t i = 0;
    while (i < word.size() && pos_ + i < text_.size() && text_[pos_ + i] == word[i]) ++i;
    pos_ += i;
    if (at_end()) return std::unexpected(syntax("EOF while parsing a value"));
    ++pos_;
    return std::unexpected(syntax("expected ident"));
}

// Scans the token by the JSON grammar first and converts it afterwards. Integers are summed up on
// the way; a fraction, an exponent or an overflow sends the whole token to the double conversion
// at the end.
Read<BufferedValue> JsonText::parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++pos_;
    }
    auto fail = [&]() -> Read<BufferedValue> {
        if (!at_end()) ++pos_;
        return std::unexpected(syntax("invalid number"));
    };
    if (at_end() || !is_digit(peek())) return fail();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (peek() == '0') {
        ++pos_;
        // A leading zero must stand alone, so "0" and "0.5" pass but "01" fails.
        if (!at_end() && is_digit(peek())) return fail();
    } else {
        while (!at_end() && is_digit(peek())) {
            auto d = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, as the unsigned sum would wrap silently. After
            // 1844674407370955161 a digit 5 still fits, giving the largest uint64, and a 6 does
            // not. The flag then stays set while the remaining digits are only scanned.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            if (!overflow) magnitude = magnitude * 10 + d;
            ++pos_;
        }
    }
    bool is_float = overflow;
    if (!at_end() && peek() == '.') {
        is_float = true;
        ++pos_;
        if (at_end() || !is_digit(peek())) return fail();
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (at_end() || !is_digit(peek())) return fail();
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!is_float) {
        // Zero is unsigned even when written "-0", so a signed value made here is always below
        // zero; read_count relies on that to tell a bad value from a bad type.
        if (!negative || magnitude == 0) return BufferedValue(magnitude);
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (magnitude < min_magnitude) return BufferedValue(-static_cast<std::int64_t>(magnitude));
        // The magnitude 9223372036854775808 has no positive int64 to negate, so the minimum is
        // returned directly.
        if (magnitude == min_magnitude) return BufferedValue(std::numeric_limits<std::int64_t>::min());
        // A negative integer beyond the signed range is kept as a double.
    }
    std::string_view token = text_.substr(start, pos_ - start);
    double value = 0;
    auto res = std::from_chars(token.data(), token.data() + token.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // from_chars refuses underflow as well as overflow; only overflow is an error here.
        std::string copy(token);
        // strtod needs a terminated string, hence the copy. "1e-400" comes back as zero or nearly
        // so and is kept, while "1e400" comes back infinite and is refused.
        value = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(value)) return std::unexpected(syntax("number out of range"));
    } else if (res.ec != std::errc()) {
        return std::unexpected(syntax("invalid number"));
    }
    return BufferedValue(value);
}

Read<unsigned> JsonText::parse_hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(syntax("EOF while parsing a string"));
        char c = peek();
        ++pos_;
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::unexpected(syntax("invalid escape"));
        // Exactly four digits are taken, highest first: "00e9" goes 0, 0, 14, then 14 * 16 + 9 =
        // 233.
        v = v * 16 + d;
    }
    return v;
}

Read<std::string> JsonText::parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
        // Plain ASCII is gathered into a run and appended in one go; the scan stops only at a
        // quote, a backslash, a control byte or a byte of 0x80 and above, each handled below.
        std::size_t run = pos_;
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        out.append(text_.substr(run, pos_ - run));
        if (at_end()) return std::unexpected(syntax("EOF while parsing a string"));
        auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c >= 0x80) {
            // A length of zero marks a malformed sequence. A good one is copied whole, so its
            // later bytes are not examined as if they began a character.
            std::size_t n = utf8_sequence_length(text_.substr(pos_));
            if (n == 0) {
                ++pos_;
                return std::unexpected(syntax("invalid UTF-8 in string"));
            }
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(
                syntax("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        // Backslash escape.
        ++pos_;
        if (at_end()) return std::unexpected(syntax("EOF while parsing a string"));
        char e = peek();
        ++pos_;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = parse_hex4();
                if (!cp) return std::unexpected(std::move(cp.error()));
                unsigned code = *cp;
                // A low surrogate has meaning only after a high one, whose branch below consumes
                // both, so one met here has no partner.
                if (code >= 0xDC00 && code <= 0xDFFF) {
                    return std::unexpected(syntax("lone trailing surrogate in hex escape"));
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") {
                        return std::unexpected(syntax("lone leading surrogate in hex escape"));
                    }
                    pos_ += 2;
                    auto low = parse_hex4();
                    if (!low) return std::unexpected(std::move(low.error()));
                    if (*low < 0xDC00 || *low > 0xDFFF) {
                        return std::unexpected(syntax("lone leading surrogate in hex escape"));
                    }
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                }
                shared::append_utf8(out, code);
                break;
            }
            default: return std::unexpected(syntax("invalid escape"));
        }
    }
}

Read<BufferedValue> JsonText::parse_list() {
    ++pos_;
    if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
    BufferedList list;
    for (bool first = true;; first = false) {
        auto closed = next_element(']', first);
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed) break;
        auto v = parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        list.push_back(std::move(*v));
    }
    // Depth is given back only on success; an error abandons the parse, so the early returns leave
    // the count as it is.
    leave();
    return BufferedValue(std::move(list));
}

Read<BufferedValue> JsonText::parse_object() {
    ++pos_;
    if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
    BufferedObject members;
    for (bool first = true;; first = false) {
        auto closed = next_element('}', first);
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed) break;
        if (peek() != '"') {
            ++pos_;
            return std::unexpected(syntax("key must be a string"));
        }
        auto key = parse_string();
        if (!key) return std::unexpected(std::move(key.error()));
        // Whitespace may stand before the colon; after it, parse_value does its own skipping.
        skip_ws();
        if (at_end()) return std::unexpected(syntax("EOF while parsing an object"));
        if (peek() != ':') {
            ++pos_;
            return std::unexpected(syntax("expected `:`"));
        }
        ++pos_;
        auto v = parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        // Repeated keys are all kept, in the order given, which leaves it to the reader of the
        // object to accept, merge or refuse them.
        members.emplace_back(std::move(*key), std::move(*v));
    }
    leave();
    return BufferedValue(std::move(members));
}

}  // namespace tessary_rs::protocol::detail
