// The JSON text layer reading a text given in pieces: every cut of a text gives the events,
// spans and failures of the text read whole.

#include "ks_base/json_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace json_text_pieces_test {

namespace jt = ks_base::json_text;

// Writes every event down with its span; stops at a key "stop" as a record reader would, and
// keeps only three bytes of a string value of a key "cap".
class Recorder final : public jt::Handler {
public:
    std::vector<std::string> events;
    // What follows a key, as the reader shows it.
    std::function<std::optional<std::pair<std::size_t, char>>(std::size_t)> ahead;

    // Returning true from note tells the reader to go on. A key "stop" is the one event here that
    // ends the reading.
    bool object_begin(jt::Span s) override { return note("{", s); }
    bool object_end(jt::Span s) override { return note("}", s); }
    bool array_begin(jt::Span s) override { return note("[", s); }
    bool array_end(jt::Span s) override { return note("]", s); }
    bool key(std::string_view text, jt::Span s) override {
        // The stop is reported at the end of the key and leaves no event behind, so a cut that
        // shifts the key's span shows up in the failure's offset, line and column.
        if (text == "stop") {
            stop("stopped by the handler", s.end);
            return false;
        }
        // Must be set before note runs, which leaves the flag alone for a key event. Any other key
        // clears a flag still set.
        cap_next_ = text == "cap";
        // The lookahead runs inside the key event, and text is formatted after it. The key's view
        // must therefore still hold once the reader has looked past the key, even where the next
        // byte lies in a later piece.
        const auto next = ahead(s.end);
        return note(fmt::format("key {} then {}", text, next ? fmt::format("{}@{}", next->second, next->first) : "end"), s);
    }
    bool string(std::string_view text, jt::Span s) override { return note(fmt::format("string {}", text), s); }
    // Three bytes may end inside a character: the "cap" value of two two-byte characters in
    // texts() has its third byte in the middle of the second one.
    std::size_t string_keep() const override { return cap_next_ ? 3 : Handler::string_keep(); }
    // Worded differently from a full string, so a string cut in one reading and given whole in the
    // other cannot compare equal.
    bool string_cut(std::string_view text, std::size_t length, jt::Span s) override {
        return note(fmt::format("cut {} of {}", text, length), s);
    }
    bool unsigned_integer(std::uint64_t v, jt::Span s) override { return note(fmt::format("u {}", v), s); }
    bool signed_integer(std::int64_t v, jt::Span s) override { return note(fmt::format("i {}", v), s); }
    bool floating(double v, jt::Span s) override { return note(fmt::format("f {}", v), s); }
    bool boolean(bool v, jt::Span s) override { return note(fmt::format("b {}", v), s); }
    bool null(jt::Span s) override { return note("null", s); }

private:
    bool cap_next_ = false;
    bool note(std::string what, jt::Span s) {
        // The limit covers just the value directly after the key. In {"cap":["abcdef"]} the
        // array's begin clears the flag, so the string inside is kept in full. A string value
        // cannot pass for a key here, because its event begins with "string".
        if (!what.starts_with("key")) cap_next_ = false;
        // The span is part of the event text, so a cut that gives the right value at a wrong
        // offset still fails the comparison.
        events.push_back(fmt::format("{} @{}-{}", what, s.begin, s.end));
        return true;
    }
};

class Given final : public jt::Pieces {
public:
    explicit Given(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    // The end is told by false and not by an empty piece: an empty piece is handed out with true
    // and the reader has to ask again. Pieces are moved out, so a Given can be read through once.
    bool next(std::string& piece) override {
        if (at_ == pieces_.size()) return false;
        piece = std::move(pieces_[at_++]);
        return true;
    }

private:
    std::vector<std::string> pieces_;
    std::size_t at_ = 0;
};

struct Outcome {
    std::vector<std::string> events;
    std::string result;  // "ok", or the failure with its offset, line and column
};

// Gives the reference outcome, from the reader that has the whole text at hand. Its options must
// stay equal to those in in_pieces, or the two outcomes would come from different rules.
Outcome whole(const std::string& text, jt::Dialect dialect) {
    Recorder r;
    // Does by plain search what next_byte does for pieces: it skips the four JSON whitespace bytes
    // from the given offset and gives the offset and value of the byte found, or nothing if the
    // text ends first.
    r.ahead = [&](std::size_t at) -> std::optional<std::pair<std::size_t, char>> {
        for (; at < text.size(); ++at) {
            if (text[at] != ' ' && text[at] != '\n' && text[at] != '\t' && text[at] != '\r') return std::pair{at, text[at]};
        }
        return std::nullopt;
    };
    auto read = jt::read(text, r, jt::Options{128, dialect});
    if (read) return {r.events, "ok"};
    const auto p = jt::position_of(text, read.error().offset);
    // The events before a failure are returned too, so the comparison also covers how far the
    // reading got.
    return {r.events, fmt::format("{} @{} ({}:{})", read.error().message, read.error().offset, p.line, p.column)};
}

Outcome in_pieces(std::vector<std::string> pieces, jt::Dialect dialect) {
    Recorder r;
    Given given(std::move(pieces));
    jt::PieceReader reader(given, jt::Options{128, dialect});
    // The handler calls back into the reader that is calling it, so ahead can be set only once the
    // reader exists, and must be set before read, since an empty std::function throws when called.
    r.ahead = [&](std::size_t at) { return reader.next_byte(at); };
    auto read = reader.read(r);
    if (read) return {r.events, "ok"};
    const auto& f = read.error();
    // Line and column come with the failure itself. The whole text is not at hand here to count
    // them from, as it is in whole.
    return {r.events, fmt::format("{} @{} ({}:{})", f.failure.message, f.failure.offset, f.position.line, f.position.column)};
}

// Valid texts with every kind of token, and broken ones from the readers' error tables.
const std::vector<std::string>& texts() {
    // Keep these texts short, since the work grows with the square of the length: 60 bytes give 61
    // single cuts and 59 * 58 / 2 = 1711 pairs of cuts, in both dialects. Long input belongs in
    // the test of failures far into the text.
    static const std::vector<std::string> all = {
        R"({"name":"Copper Flask 10","id":12345678901,"neg":-42,"f":-2.5E-1,"big":18446744073709551616})",
        "[true,false,null, \"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\xC3\xA9\" ,\n{\"k\\u0041y\" : [ 0 , -0 , 1e2 ]}]\n",
        "  \"plain\"  ",
        "12",
        "-0.125",
        "{\"a\":{\"b\":{\"c\":[[],{}]}},\"stop\":1}",
        "",
        "   \n ",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{1:2}",
        "\"abc",
        "\"a\\qb\"",
        "\"a\x01\"",
        "\"\\ud800x\"",
        "\"\xFF\"",
        "01",
        "[01]",
        "-01",
        "1.",
        "-",
        "1e400",
        "tru",
        "nul!",
        "[\n1,\n  x]",
        "{} {}",
        "{}  \n  x",
        "[1] 2",
        R"({"y":"\ux":1})",
        R"("\ud800\u\ud800")",
        R"("\ud800\u00")",
        R"("\udced83d")",
        R"("\ud800\ud800")",
        "\"\\ud800\\\xA0\"",
        "[{\"\xED",
        "\"a\xED" "e",
        "{\"a\":1,}",
        "{\"cmd\"  \n :1,\"cmd\"   2}",
        "{\"k\"        ",
        "{\"a\":1,",
        "[\"x\",\n\"y\"",
        R"("\uud800")",
        "[\"a\\\xC3\"]",
        "\"\\\t\"",
        R"("\u00e9\udced83d")",
        R"("\ude00u")",
        "\"\\ud800\r\"",
        "00",
        "[1.5e+3,-0.0,123456789012345678901234567890]",
        // Member strings, which a long text lets go of as they are read, with failures far
        // into them.
        R"({"a":"abcdefghij\u00e9klmno\\pq\"rs\/tu","b" : "xyzxyzxyz","c":[1]})",
        R"({"a":"abcdefghijklmn\qmn"})",
        R"({"a":"abcdefghijklmn\ud800xyz"})",
        R"({"a":"abcdefghijklmn\udc00xyz"})",
        R"({"a":"abcdefghijklmn\ud800\u0041yz"})",
        R"({"a":"abcdefghijklmn\u12G4"})",
        R"({"a":"abcdefghij\\\\\\\\klm\ud800\ud800zz"})",
        R"({"a":"abcdefghij\ud83d\ude00klmnopq\ud800\)",
        R"({"a":"abcdefghijklmnopqrst)",
        R"({"a":"abcdefghijklmnopqrst\)",
        R"({"a":"abcdefghijklmnopqrst\u00)",
        "{\"a\":\"abcdefghijklmn\x01op\"}",
        "{\"a\":\"abcdefghijklmn\xC3",
        "{\"a\":\"abcdefghijklmn\xF0\x9F\x98",
        "{\"a\":\"abcdefghijklmn\xFFop\"}",
        "{\"a\":\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\x80\"}",
        "{\n\"a\" :\n  \"abcdefghijklmnopqrs\\x\"}",
        "{\"a\":\"abcdefghijklmnopqrs\" x}",
        // Strings the handler keeps only the start of.
        R"({"cap":"abcdefgh","cap":"ab","cap":"abc","x":"\u00e9\u00e9\u00e9","cap":"a\nbcd"})",
        "{\"cap\":\"\xC3\xA9\xC3\xA9\",\"cap\":[\"abcdef\"]}",
        R"({"cap":"abcdefghijklmn\q"})",
    };
    return all;
}

TEST(JsonTextPieces, EveryCutGivesTheEventsAndFailuresOfTheWholeText) {
    for (const auto dialect : {jt::Dialect::Frame, jt::Dialect::Config}) {
        for (const auto& text : texts()) {
            // What a dialect accepts is not stated here. The whole reading sets the expectation,
            // and the pieces have to agree with it.
            const Outcome expected = whole(text, dialect);
            // One cut anywhere, empty pieces included.
            for (std::size_t k = 0; k <= text.size(); ++k) {
                const Outcome got = in_pieces({text.substr(0, k), text.substr(k)}, dialect);
                EXPECT_EQ(got.events, expected.events) << text << " cut at " << k;
                EXPECT_EQ(got.result, expected.result) << text << " cut at " << k;
            }
            // Two cuts anywhere.
            for (std::size_t i = 1; i < text.size(); ++i) {
                // With i from 1 and j below the size, all three pieces hold at least one byte. A
                // text of two bytes or fewer has no such cut, and the loops then do nothing.
                for (std::size_t j = i + 1; j < text.size(); ++j) {
                    const Outcome got = in_pieces({text.substr(0, i), text.substr(i, j - i), text.substr(j)}, dialect);
                    EXPECT_EQ(got.result, expected.result) << text << " cut at " << i << " and " << j;
                    EXPECT_EQ(got.events, expected.events) << text << " cut at " << i << " and " << j;
                }
            }
            // A byte a piece.
            std::vector<std::string> bytes;
            // The empty text gives no piece at all here, so the first call of next already returns
            // false. The single cut above covers it as two empty pieces.
            for (char c : text) bytes.emplace_back(1, c);
            const Outcome got = in_pieces(bytes, dialect);
            EXPECT_EQ(got.events, expected.events) << text << " a byte a piece";
            EXPECT_EQ(got.result, expected.result) << text << " a byte a piece";
        }
    }
}

// Far into a long text, offsets, lines and columns are still counted from its start, though the
// pieces before are gone.
TEST(JsonTextPieces, FailuresFarIntoTheTextAreCountedFromItsStart) {
    // The newline here and the 5000 below put 5001 line ends before the tail, which a failure's
    // line number has to include.
    std::string text = "[\n";
    for (int i = 0; i < 5000; ++i) text += fmt::format("  {{\"name\": \"Item {}\", \"id\": {}}},\n", i, i);
    std::string long_member = "  {\"a\":\"";
    // One round is 10 bytes of text, so the member string is over 30,000 bytes long and runs
    // through some thirty pieces of 1000.
    for (int i = 0; i < 3000; ++i) long_member += "xy\\n\\u00e9";
    const std::vector<std::string> tails = {"  1 2]", "  \"\\ud800\\u0041\"]", "  {\"a\":1}] x", "  [01]]", "  {\"stop\":0}]",
                                            long_member + "\\ud800\\u0041\"}]", long_member + "\"} 1]",
                                            long_member + "\\q\"}]"};
    for (const auto& tail : tails) {
        const std::string t = text + tail;
        const Outcome expected = whole(t, jt::Dialect::Frame);
        // The tails are chosen to fail. One that reads without failure would leave no offset or
        // position to compare.
        ASSERT_NE(expected.result, "ok");
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < t.size(); at += 1000) pieces.push_back(t.substr(at, 1000));
        const Outcome got = in_pieces(pieces, jt::Dialect::Frame);
        EXPECT_EQ(got.result, expected.result) << tail;
        EXPECT_EQ(got.events.size(), expected.events.size()) << tail;
        EXPECT_EQ(got.events, expected.events) << tail;
    }
}

TEST(JsonTextPieces, NestingLimitHoldsAcrossPieces) {
    // The brackets are balanced and the depth is one more than the 128 given in the options, so
    // nothing but the depth can be at fault in this text. The results are compared with offset,
    // line and column.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    std::vector<std::string> pieces;
    for (char c : deep) pieces.emplace_back(1, c);
    EXPECT_EQ(in_pieces(pieces, jt::Dialect::Frame).result, whole(deep, jt::Dialect::Frame).result);
}

}  // namespace json_text_pieces_test
