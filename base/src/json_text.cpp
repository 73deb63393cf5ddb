#include "ks_base/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace ks_base::json_text {
namespace {

namespace bj = boost::json;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The Boost.JSON handler: turns the parser's events into the Handler's, with the span of every
// token. The parser does not say where an event's token stands, so the handler follows the text
// itself: it knows where the previous token ended, and between two tokens there is only white
// space and at most one separator. Numbers and plain strings come as views into the text, which
// place them exactly.
class Driver {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Driver(std::string_view text, Handler& handler) : text_(text), h_(handler) {}

    // What was open when reading stopped, for naming the failure.
    struct Level {
        bool object = false;
        bool has_members = false;  // a value (or, in an object, a member) was read
        bool after_key = false;    // a key was read, its value not yet
    };
    std::vector<Level> levels;
    bool top_done = false;
    std::size_t pos = 0;             // where the last token ended
    Span last_number{1, 0};          // the last number read (begin > end: none)

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code& ec) {
        std::size_t b = next_token();
        pos = b + 1;
        levels.push_back(Level{true, false, false});
        return check(h_.object_begin(Span{b, b + 1}), ec);
    }
    bool on_object_end(std::size_t, bj::error_code& ec) {
        std::size_t b = skip_ws(pos);
        pos = b + 1;
        levels.pop_back();
        value_done();
        return check(h_.object_end(Span{b, b + 1}), ec);
    }
    bool on_array_begin(bj::error_code& ec) {
        std::size_t b = next_token();
        pos = b + 1;
        levels.push_back(Level{false, false, false});
        return check(h_.array_begin(Span{b, b + 1}), ec);
    }
    bool on_array_end(std::size_t, bj::error_code& ec) {
        std::size_t b = skip_ws(pos);
        pos = b + 1;
        levels.pop_back();
        value_done();
        return check(h_.array_end(Span{b, b + 1}), ec);
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        part(s, true);
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        Span span = string_span(s);
        bool ok;
        if (in_string_) {
            part_.append(s.data(), s.size());
            end_string();
            ok = h_.key(part_, span);
        } else {
            ok = h_.key(std::string_view(s.data(), s.size()), span);
        }
        if (!levels.empty()) levels.back().after_key = true;
        return check(ok, ec);
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        part(s, false);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        Span span = string_span(s);
        value_done();
        std::string_view text(s.data(), s.size());
        std::size_t length = text.size();
        std::size_t keep = 0;
        if (in_string_) {
            kept(text);
            keep = keep_;
            length = length_;
            text = part_;
            end_string();
        } else {
            keep = h_.string_keep();
            text = text.substr(0, std::min(keep, text.size()));
        }
        return check(length > keep ? h_.string_cut(text, length, span) : h_.string(text, span), ec);
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        // Only a text read in pieces splits a number: the last part alone does not place it.
        parted_number_ += s.size();
        return true;
    }
    bool on_int64(std::int64_t v, bj::string_view s, bj::error_code& ec) {
        Span span = number_span(s);
        if (leading_zero(span)) return check(false, ec);
        value_done();
        if (v >= 0) return check(h_.unsigned_integer(static_cast<std::uint64_t>(v), span), ec);
        return check(h_.signed_integer(v, span), ec);
    }
    bool on_uint64(std::uint64_t v, bj::string_view s, bj::error_code& ec) {
        Span span = number_span(s);
        if (leading_zero(span)) return check(false, ec);
        value_done();
        return check(h_.unsigned_integer(v, span), ec);
    }
    bool on_double(double v, bj::string_view s, bj::error_code& ec) {
        Span span = number_span(s);
        value_done();
        // The parser's own conversion may be off by a unit in the last place; the standard
        // library's is exact.
        std::string_view digits = text_.substr(span.begin, span.end - span.begin);
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (res.ec == std::errc::result_out_of_range) {
            // from_chars refuses underflow as well as overflow; only overflow is an error.
            v = std::strtod(std::string(digits).c_str(), nullptr);
            if (std::isinf(v)) {
                h_.stop("number out of range", span.end);
                return check(false, ec);
            }
        }
        return check(h_.floating(v, span), ec);
    }
    bool on_bool(bool b, bj::error_code& ec) {
        std::size_t begin = next_token();
        Span span{begin, begin + (b ? 4 : 5)};
        pos = span.end;
        value_done();
        return check(h_.boolean(b, span), ec);
    }
    bool on_null(bj::error_code& ec) {
        std::size_t begin = next_token();
        Span span{begin, begin + 4};
        pos = span.end;
        value_done();
        return check(h_.null(span), ec);
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

    std::size_t skip_ws(std::size_t at) const {
        while (at < text_.size() && is_ws(text_[at])) ++at;
        return at;
    }
    const Handler& handler() const { return h_; }

    // Inside an object member's string value that came in parts, with the first `fed` bytes at
    // hand read by the parser: where the text at hand may start from now on, when that lets go
    // of some of the string. The byte kept first is not part of an escape, and at least four
    // bytes read follow it: from it on, the explainer tells a failure inside the string as it
    // would from the string's opening quote (see `cut_string_at`).
    std::optional<std::size_t> string_drop(std::size_t fed) {
        if (!in_string_ || !member_string_ || fed < 4) return std::nullopt;
        const std::size_t limit = fed - 4;
        while (scan_ < limit) {
            if (text_[scan_] != '\\') {
                stand_in_ = scan_++;
                continue;
            }
            if (scan_ + 1 >= limit) break;
            const std::size_t length = text_[scan_ + 1] == 'u' ? 6 : 2;
            if (scan_ + length > limit) break;
            scan_ += length;
        }
        // Until a byte of the string is passed, the text at hand starts before it, at `pos`.
        if (!string_cut_ && stand_in_ == string_begin_) return std::nullopt;
        string_cut_ = true;
        return stand_in_;
    }
    // Where the explainer takes the string being read to open, when its start is gone.
    std::optional<std::size_t> cut_string_at() const {
        if (!in_string_ || !string_cut_) return std::nullopt;
        return stand_in_;
    }

    // For a text read in pieces: the text at hand is now `text`, whose first byte was `dropped`
    // bytes on in the text before. Nothing before `pos` but the last number may be dropped.
    //
    // Offsets count modulo 2^64: while a long member string is let go (`string_drop`), `pos` and
    // the string's start lie before the part at hand, and only come back to it as spans (the
    // caller adds the dropped bytes back).
    void slide(std::string_view text, std::size_t dropped) {
        text_ = text;
        pos -= dropped;
        string_begin_ -= dropped;
        stand_in_ -= dropped;
        scan_ -= dropped;
        if (last_number.begin <= last_number.end && last_number.begin >= dropped) {
            last_number.begin -= dropped;
            last_number.end -= dropped;
        } else {
            last_number = Span{1, 0};
        }
    }

private:
    // A number may not go on after a leading zero: "01" is refused as a number, before the
    // handler sees a 0.
    bool leading_zero(Span span) {
        // Nearly every number is longer than "-0" or does not end in a zero.
        const std::size_t length = span.end - span.begin;
        if (length == 0 || length > 2 || text_[span.end - 1] != '0') [[likely]]
            return false;
        std::string_view digits = text_.substr(span.begin, span.end - span.begin);
        if (digits != "0" && digits != "-0") return false;
        if (span.end >= text_.size() || !is_digit(text_[span.end])) return false;
        h_.stop("invalid number", span.end + 1);
        return true;
    }

    bool check(bool ok, bj::error_code& ec) {
        if (!ok) ec = bj::error::exception;
        return ok;
    }

    // The start of the token after the last one: past white space and one separator.
    std::size_t next_token() const {
        std::size_t at = skip_ws(pos);
        if (at < text_.size() && (text_[at] == ',' || text_[at] == ':')) at = skip_ws(at + 1);
        return at;
    }

    void value_done() {
        if (levels.empty()) {
            top_done = true;
            return;
        }
        levels.back().has_members = true;
        levels.back().after_key = false;
    }

    void part(bj::string_view s, bool key) {
        if (!in_string_) {
            in_string_ = true;
            part_.clear();
            length_ = 0;
            keep_ = key ? std::numeric_limits<std::size_t>::max() : h_.string_keep();
            string_begin_ = next_token();
            member_string_ = !key && !levels.empty() && levels.back().object && levels.back().after_key;
            string_cut_ = false;
            stand_in_ = string_begin_;
            scan_ = string_begin_ + 1;
        }
        kept(std::string_view(s.data(), s.size()));
    }

    void kept(std::string_view s) {
        length_ += s.size();
        if (part_.size() < keep_) part_.append(s.substr(0, std::min(s.size(), keep_ - part_.size())));
    }

    void end_string() {
        in_string_ = false;
        string_cut_ = false;
    }

    bool in_text(const char* p) const {
        return std::less_equal<const char*>()(text_.data(), p) &&
               std::less_equal<const char*>()(p, text_.data() + text_.size());
    }

    Span string_span(bj::string_view s) {
        Span span;
        if (!in_string_ && in_text(s.data())) {
            // A string without escapes is handed over as it stands in the text.
            span.begin = static_cast<std::size_t>(s.data() - text_.data()) - 1;
            span.end = span.begin + s.size() + 2;
        } else {
            // A string that came in parts: its end is the first quote no escape takes, looked for
            // from its start, or from a byte no escape takes once that start is gone.
            span.begin = in_string_ ? string_begin_ : next_token();
            std::size_t at = (in_string_ && string_cut_ ? stand_in_ : span.begin) + 1;
            for (;;) {
                at = text_.find('"', at);
                std::size_t slashes = 0;
                while (text_[at - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
                ++at;
            }
            span.end = at + 1;
        }
        pos = span.end;
        return span;
    }

    Span number_span(bj::string_view s) {
        Span span;
        if (parted_number_ > 0) {
            span.begin = next_token();
            span.end = span.begin + parted_number_ + s.size();
        } else if (in_text(s.data()) && s.size() > 0) {
            span.begin = static_cast<std::size_t>(s.data() - text_.data());
            span.end = span.begin + s.size();
        } else {
            span.begin = next_token();
            span.end = span.begin;
            while (span.end < text_.size() && std::string_view("0123456789+-.eE").find(text_[span.end]) !=
                                                  std::string_view::npos)
                ++span.end;
        }
        pos = span.end;
        last_number = span;
        parted_number_ = 0;
        return span;
    }

    std::string_view text_;
    Handler& h_;
    bool in_string_ = false;
    std::string part_;               // the string's bytes so far, at most `keep_` of them
    std::size_t length_ = 0;         // the string's length so far
    std::size_t keep_ = 0;
    std::size_t string_begin_ = 0;   // its opening quote
    bool member_string_ = false;     // an object member's value
    bool string_cut_ = false;        // its start is gone from the text at hand
    std::size_t stand_in_ = 0;       // the last byte read that no escape takes (or the quote)
    std::size_t scan_ = 0;           // how far its escapes have been followed
    std::size_t parted_number_ = 0;  // bytes of a number given in parts so far
};

// Names a failure the parser found in the text, in the wording of the error tables, at the byte
// where reading stopped. The parser says only where it stopped and a coarse reason; the driver
// says what was open and where the last token ended, and the few bytes from there to the stop
// tell the rest.
class Explainer {
public:
    Explainer(std::string_view text, const Driver& d, Dialect dialect)
        : t_(text), d_(d), dialect_(dialect) {}

    Failure explain(bj::error_code ec, std::size_t stop) {
        ec_ = ec;
        stop_ = stop;
        if (ec == bj::error::too_deep) return at("recursion limit exceeded", stop + 1);
        // Reading stopped inside an object member's string whose start is gone: from its key on,
        // the text would have led to that string's quote.
        if (auto open = d_.cut_string_at()) return string_at(*open);
        std::size_t g = d_.skip_ws(d_.pos);
        if (d_.levels.empty()) {
            if (g >= t_.size()) return eof("EOF while parsing a value");
            return value_at(g);
        }
        const Driver::Level& level = d_.levels.back();
        const bool object = level.object;
        const char close = object ? '}' : ']';
        std::string_view eof_inside = object ? "EOF while parsing an object" : "EOF while parsing a list";
        if (g >= t_.size()) return eof(eof_inside);
        const char c = t_[g];
        if (object && level.after_key) {
            if (c != ':') return at("expected `:`", g + 1);
            std::size_t v = d_.skip_ws(g + 1);
            if (v >= t_.size()) return eof("EOF while parsing a value");
            return value_at(v);
        }
        if (!level.has_members) {
            if (!object) return value_at(g);
            if (c != '"') return at("key must be a string", g + 1);
            return string_at(g);
        }
        if (!object && d_.handler().array_full()) {
            // Nothing may follow the last element but the closing bracket.
            if (c != ',') return at("trailing characters", g + 1);
            std::size_t v = d_.skip_ws(g + 1);
            if (v < t_.size() && t_[v] == ']') return at("trailing comma", v + 1);
            return at("trailing characters", v + 1);
        }
        if (c != ',') {
            if (auto zero = leading_zero(g)) return *zero;
            return at(object ? "expected `,` or `}`" : "expected `,` or `]`", g + 1);
        }
        std::size_t v = d_.skip_ws(g + 1);
        if (v >= t_.size()) {
            if (object && dialect_ == Dialect::Config) return eof("EOF while parsing a value");
            return eof(eof_inside);
        }
        if (t_[v] == close) return at("trailing comma", v + 1);
        if (!object) return value_at(v);
        if (t_[v] != '"') return at("key must be a string", v + 1);
        return string_at(v);
    }

    // Text after the whole value.
    Failure trailing(std::size_t g) {
        if (auto zero = leading_zero(g)) return *zero;
        return at("trailing characters", g + 1);
    }

private:
    Failure at(std::string_view message, std::size_t offset) const {
        return Failure{std::string(message), std::min(offset, t_.size())};
    }
    Failure eof(std::string_view message) const { return at(message, t_.size()); }

    // A number may not go on after a leading zero: "01" is refused as a number, not as two values.
    std::optional<Failure> leading_zero(std::size_t g) const {
        const Span& n = d_.last_number;
        if (n.begin > n.end || n.end != g || g >= t_.size() || !is_digit(t_[g])) return std::nullopt;
        std::string_view digits = t_.substr(n.begin, n.end - n.begin);
        if (digits == "0" || digits == "-0") return at("invalid number", g + 1);
        return std::nullopt;
    }

    Failure value_at(std::size_t g) const {
        const char c = t_[g];
        if (c == '"') return string_at(g);
        if (c == 't' || c == 'f' || c == 'n') {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            std::size_t j = 0;
            while (j < word.size() && g + j < t_.size() && t_[g + j] == word[j]) ++j;
            if (g + j >= t_.size()) return eof("EOF while parsing a value");
            return at("expected ident", g + j + 1);
        }
        if (c == '-' || is_digit(c)) {
            // The parser stops at the first byte that breaks the number.
            return at("invalid number", stop_ < t_.size() ? stop_ + 1 : t_.size());
        }
        return at("expected value", g + 1);
    }

    // A "\uXXXX" escape of a leading surrogate that ends at `q`, the backslash a real escape.
    bool leading_surrogate_before(std::size_t q, std::size_t string_begin) const {
        if (q < string_begin + 7) return false;
        std::size_t b = q - 6;
        if (t_[b] != '\\' || t_[b + 1] != 'u') return false;
        std::size_t slashes = 0;
        while (b - 1 - slashes > string_begin && t_[b - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 != 0) return false;
        unsigned unit = 0;
        for (std::size_t k = b + 2; k < q; ++k) {
            int h = hex_value(t_[k]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<unsigned>(h);
        }
        return unit >= 0xD800 && unit <= 0xDBFF;
    }

    // A leading surrogate not followed by a trailing one's escape. `q` is where its escape ends.
    Failure lone_leading(std::size_t q) const {
        if (dialect_ == Dialect::Frame) return at("lone leading surrogate in hex escape", q);
        if (q >= t_.size() || t_[q] != '\\') return at("unexpected end of hex escape", q);
        if (q + 1 >= t_.size() || t_[q + 1] != 'u') return at("unexpected end of hex escape", q + 1);
        return eof("EOF while parsing a string");
    }

    // Whether the byte at `n` follows an escaping backslash of the string that opened at `g`.
    bool escaped(std::size_t n, std::size_t g) const {
        std::size_t slashes = 0;
        while (n - 1 - slashes > g && t_[n - 1 - slashes] == '\\') ++slashes;
        return slashes % 2 == 1;
    }

    // The first "\u" escape of the string whose unit is a surrogate out of place, named as the
    // readers name it, after the escape's four digits: a trailing surrogate with no leading one
    // before it, or a leading one followed by an escape that is not a trailing one.
    Failure surrogate(std::size_t g) const {
        bool after_leading = false;
        for (std::size_t k = g + 1; k + 5 < t_.size();) {
            if (t_[k] != '\\') {
                ++k;
                after_leading = false;
                continue;
            }
            if (t_[k + 1] != 'u') {
                k += 2;
                after_leading = false;
                continue;
            }
            unsigned unit = 0;
            for (std::size_t p = k + 2; p < k + 6; ++p) unit = unit * 16 + static_cast<unsigned>(hex_value(t_[p]));
            const bool trailing = unit >= 0xDC00 && unit <= 0xDFFF;
            if (after_leading && !trailing) return at("lone leading surrogate in hex escape", k + 6);
            if (!after_leading && trailing) {
                return at(dialect_ == Dialect::Config ? "lone leading surrogate in hex escape"
                                                      : "lone trailing surrogate in hex escape",
                          k + 6);
            }
            after_leading = !after_leading && unit >= 0xD800 && unit <= 0xDBFF;
            k += 6;
        }
        return eof("EOF while parsing a string");
    }

    // The first byte of a "\u" escape's four that is not a hex digit: the parser read every
    // escape of the string before that one, so the first such byte from the string's start is it.
    Failure bad_hex(std::size_t g) const {
        for (std::size_t k = g + 1; k < t_.size();) {
            if (t_[k] != '\\') {
                ++k;
                continue;
            }
            if (k + 1 >= t_.size() || t_[k + 1] != 'u') {
                k += 2;
                continue;
            }
            for (std::size_t p = k + 2; p < k + 6; ++p) {
                if (p >= t_.size()) return eof("EOF while parsing a string");
                if (hex_value(t_[p]) < 0) return at("invalid escape", p + 1);
            }
            k += 6;
        }
        // Every escape has its four hex digits: the parser, resumed inside a surrogate pair, names
        // a second escape that is not a trailing surrogate this way.
        return surrogate(g);
    }

    // A UTF-8 sequence cut short by the end of the text: its first byte, if there is one.
    std::optional<std::size_t> cut_sequence(std::size_t g) const {
        const std::size_t size = t_.size();
        for (std::size_t k = std::max(g + 1, size >= 3 ? size - 3 : 0); k < size; ++k) {
            const auto c = static_cast<unsigned char>(t_[k]);
            if (c < 0xC0) continue;
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (k + length > size) return k;
        }
        return std::nullopt;
    }

    Failure string_at(std::size_t g) const {
        const std::size_t n = stop_;
        if (ec_ == bj::error::illegal_trailing_surrogate || ec_ == bj::error::illegal_leading_surrogate)
            return surrogate(g);
        if (ec_ == bj::error::expected_hex_digit) return bad_hex(g);
        if (ec_ == bj::error::incomplete || n >= t_.size()) {
            std::size_t end = t_.size();
            if (leading_surrogate_before(end, g)) return lone_leading(end);
            if (t_[end - 1] == '\\' && leading_surrogate_before(end - 1, g)) return lone_leading(end - 1);
            if (auto lead = cut_sequence(g)) return at("invalid UTF-8 in string", *lead + 1);
            return eof("EOF while parsing a string");
        }
        if (leading_surrogate_before(n, g)) return lone_leading(n);
        if (n >= 1 && t_[n - 1] == '\\' && leading_surrogate_before(n - 1, g)) return lone_leading(n - 1);
        if (escaped(n, g)) return at("invalid escape", n + 1);
        const auto c = static_cast<unsigned char>(t_[n]);
        if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string", n + 1);
        if (c >= 0x80) return at("invalid UTF-8 in string", n + 1);
        return at("invalid escape", n + 1);
    }

    std::string_view t_;
    const Driver& d_;
    Dialect dialect_;
    bj::error_code ec_;
    std::size_t stop_ = 0;
};

// Builds a Boost.JSON value from the events.
class ValueBuilder final : public Handler {
public:
    bj::value_stack st;

    ValueBuilder() { st.reset(); }

    bool object_begin(Span) override {
        sizes_.push_back(0);
        return true;
    }
    bool object_end(Span) override {
        st.push_object(sizes_.back());
        sizes_.pop_back();
        counted();
        return true;
    }
    bool array_begin(Span) override {
        sizes_.push_back(0);
        return true;
    }
    bool array_end(Span) override {
        st.push_array(sizes_.back());
        sizes_.pop_back();
        counted();
        return true;
    }
    bool key(std::string_view text, Span) override {
        st.push_key(bj::string_view(text.data(), text.size()));
        return true;
    }
    bool string(std::string_view text, Span) override {
        st.push_string(bj::string_view(text.data(), text.size()));
        counted();
        return true;
    }
    bool unsigned_integer(std::uint64_t v, Span) override {
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            st.push_int64(static_cast<std::int64_t>(v));
        else
            st.push_uint64(v);
        counted();
        return true;
    }
    bool signed_integer(std::int64_t v, Span) override {
        st.push_int64(v);
        counted();
        return true;
    }
    bool floating(double v, Span) override {
        st.push_double(v);
        counted();
        return true;
    }
    bool boolean(bool v, Span) override {
        st.push_bool(v);
        counted();
        return true;
    }
    bool null(Span) override {
        st.push_null();
        counted();
        return true;
    }

private:
    void counted() {
        if (!sizes_.empty()) ++sizes_.back();
    }
    std::vector<std::size_t> sizes_;
};

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
    std::string_view before = text.substr(0, std::min(offset, text.size()));
    Position p;
    std::size_t last_nl = std::string_view::npos;
    for (std::size_t i = before.find('\n'); i != std::string_view::npos; i = before.find('\n', i + 1)) {
        ++p.line;
        last_nl = i;
    }
    p.column = last_nl == std::string_view::npos ? before.size() : before.size() - last_nl - 1;
    return p;
}

std::string render(std::string_view text, const Failure& failure) {
    Position p = position_of(text, failure.offset);
    return fmt::format("{} at line {} column {}", failure.message, p.line, p.column);
}

std::expected<void, Failure> read(std::string_view text, Handler& handler, const Options& options) {
    bj::parse_options opt;
    opt.max_depth = options.max_depth;
    bj::basic_parser<Driver> parser(opt, text, handler);
    bj::error_code ec;
    std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (handler.stopped()) return std::unexpected(*handler.stopped());
    Explainer explainer(text, parser.handler(), options.dialect);
    if (ec) return std::unexpected(explainer.explain(ec, n));
    std::size_t rest = parser.handler().skip_ws(n);
    if (rest < text.size()) return std::unexpected(explainer.trailing(rest));
    return {};
}

std::expected<bj::value, Failure> parse_value(std::string_view text, const Options& options) {
    ValueBuilder builder;
    if (auto r = read(text, builder, options); !r) return std::unexpected(std::move(r.error()));
    return builder.st.release();
}

namespace {

// Hands the events on with their spans counted over the whole text rather than the part at hand.
class Shifted final : public Handler {
public:
    explicit Shifted(Handler& h) : h_(h) {}
    std::size_t base = 0;

    bool object_begin(Span s) override { return h_.object_begin(shift(s)); }
    bool object_end(Span s) override { return h_.object_end(shift(s)); }
    bool array_begin(Span s) override { return h_.array_begin(shift(s)); }
    bool array_end(Span s) override { return h_.array_end(shift(s)); }
    bool key(std::string_view text, Span s) override { return h_.key(text, shift(s)); }
    bool string(std::string_view text, Span s) override { return h_.string(text, shift(s)); }
    bool unsigned_integer(std::uint64_t v, Span s) override { return h_.unsigned_integer(v, shift(s)); }
    bool signed_integer(std::int64_t v, Span s) override { return h_.signed_integer(v, shift(s)); }
    bool floating(double v, Span s) override { return h_.floating(v, shift(s)); }
    bool boolean(bool v, Span s) override { return h_.boolean(v, shift(s)); }
    bool null(Span s) override { return h_.null(shift(s)); }
    bool array_full() const override { return h_.array_full(); }
    std::size_t string_keep() const override { return h_.string_keep(); }
    bool string_cut(std::string_view text, std::size_t length, Span s) override {
        return h_.string_cut(text, length, shift(s));
    }

private:
    Span shift(Span s) const { return Span{s.begin + base, s.end + base}; }
    Handler& h_;
};

// The part of a text read in pieces that is still at hand, and the lines of what went before it.
class Window {
public:
    explicit Window(Pieces& source) : source_(source) {}

    std::string text;      // the text from `base` on
    std::size_t base = 0;  // where `text` starts in the whole text

    // Lets go of the first `n` bytes.
    void drop(std::size_t n) {
        if (n == 0) return;
        const std::string_view gone(text.data(), n);
        const std::size_t last_nl = gone.rfind('\n');
        if (last_nl == std::string_view::npos) {
            tail_ += n;
        } else {
            lines_ += static_cast<std::size_t>(std::count(gone.begin(), gone.end(), '\n'));
            tail_ = n - last_nl - 1;
        }
        text.erase(0, n);
        base += n;
    }

    // Appends the next piece; false at the end of the text.
    bool pull() {
        std::string piece;
        while (!ended_) {
            if (!source_.next(piece)) {
                ended_ = true;
                break;
            }
            if (piece.empty()) continue;
            if (text.empty()) {
                text = std::move(piece);
            } else {
                text.reserve(text.size() + piece.size());
                text.append(piece);
            }
            return true;
        }
        return false;
    }

    void pull_all() {
        while (pull()) {
        }
    }

    // The line and column of `offset` in the whole text; an offset before the part at hand is
    // named at its start.
    Position position(std::size_t offset) const {
        const std::size_t at = offset > base ? std::min(offset - base, text.size()) : 0;
        const std::string_view before(text.data(), at);
        Position p;
        p.line = 1 + lines_ + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t last_nl = before.rfind('\n');
        p.column = last_nl == std::string_view::npos ? tail_ + at : at - last_nl - 1;
        return p;
    }

private:
    Pieces& source_;
    bool ended_ = false;
    std::size_t lines_ = 0;  // line breaks before `base`
    std::size_t tail_ = 0;   // bytes before `base` since the last of them
};

}  // namespace

std::expected<void, PiecesFailure> read(Pieces& source, Handler& handler, const Options& options) {
    return PieceReader(source, options).read(handler);
}

std::optional<std::pair<std::size_t, char>> PieceReader::next_byte(std::size_t offset) const {
    if (window_ == nullptr || offset < base_) return std::nullopt;
    for (std::size_t at = offset - base_; at < window_->size(); ++at) {
        if (!is_ws((*window_)[at])) return std::pair{base_ + at, (*window_)[at]};
    }
    return std::nullopt;
}

std::expected<void, PiecesFailure> PieceReader::read(Handler& handler) {
    Pieces& source = text_;
    const Options& options = options_;
    bj::parse_options opt;
    opt.max_depth = options.max_depth;
    Shifted shifted(handler);
    Window window(source);
    bj::basic_parser<Driver> parser(opt, std::string_view(), shifted);
    Driver& driver = parser.handler();
    window_ = &window.text;
    struct Clear {
        const std::string*& w;
        ~Clear() { w = nullptr; }
    } clear{window_};

    const auto failed = [&](Failure f) -> std::expected<void, PiecesFailure> {
        Position p = window.position(f.offset);
        return std::unexpected(PiecesFailure{std::move(f), p});
    };
    // A failure the driver or the explainer names is counted from the part at hand.
    const auto failed_here = [&](Failure f) {
        f.offset += window.base;
        return failed(std::move(f));
    };
    const auto stopped = [&]() -> std::optional<std::expected<void, PiecesFailure>> {
        if (handler.stopped()) return failed(*handler.stopped());
        if (shifted.stopped()) return failed_here(*shifted.stopped());
        return std::nullopt;
    };

    bj::error_code ec;
    std::size_t fed = 0;   // bytes of the part at hand given to the parser
    std::size_t stop = 0;  // where the parser stopped, in the part at hand
    bool ended = false;
    while (!parser.done()) {
        // Keep what the driver and the explainer may still look back at: from the end of the
        // last token on, or from the start of the last number if it ended there.
        std::size_t keep = driver.pos;
        const Span& n = driver.last_number;
        if (n.begin <= n.end && n.end == driver.pos) keep = n.begin;
        // Inside a long string value, what the parser has read of it goes too.
        if (auto from = driver.string_drop(fed)) keep = *from;
        keep = std::min(keep, fed);
        window.drop(keep);
        fed -= keep;
        if (!window.pull()) {
            ended = true;
            driver.slide(window.text, keep);
            shifted.base = base_ = window.base;
            stop = fed + parser.write_some(false, window.text.data() + fed, window.text.size() - fed, ec);
            break;
        }
        driver.slide(window.text, keep);
        shifted.base = base_ = window.base;
        // The last byte that is not white space waits for the next piece: the handler can then
        // always see the first such byte after its token.
        std::size_t end = fed;
        for (std::size_t at = window.text.size(); at > fed; --at) {
            if (!is_ws(window.text[at - 1])) {
                end = at - 1;
                break;
            }
        }
        if (end == fed) continue;
        stop = fed + parser.write_some(true, window.text.data() + fed, end - fed, ec);
        if (ec) break;
        fed = stop;
    }
    if (auto s = stopped()) return *s;
    if (ec) {
        // The failure is named from what stands around the stop and up to the end of the text.
        if (!ended) {
            window.pull_all();
            driver.slide(window.text, 0);
        }
        Explainer explainer(window.text, driver, options.dialect);
        return failed_here(explainer.explain(ec, stop));
    }
    // Nothing but white space may follow the value.
    for (;;) {
        const std::size_t rest = driver.skip_ws(stop);
        if (rest < window.text.size()) {
            window.pull_all();
            driver.slide(window.text, 0);
            Explainer explainer(window.text, driver, options.dialect);
            return failed_here(explainer.trailing(rest));
        }
        const std::size_t keep = std::min(driver.pos, stop);
        window.drop(keep);
        stop -= keep;
        if (!window.pull()) break;
        driver.slide(window.text, keep);
    }
    return {};
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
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

}  // namespace ks_base::json_text
