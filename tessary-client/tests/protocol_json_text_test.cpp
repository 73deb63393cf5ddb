// The JSON text reader under every record: number classes, strings, positions, depth.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace protocol_json_text_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;

// Checks parse_buffered, which turns JSON text into a BufferedValue or an error that carries a
// line and column. The tables cover which number class a literal lands in, how strings are
// unescaped, that objects keep their members as written, and how deep nesting may go. Failing
// texts are compared as whole messages, so a change in wording or in column counting shows up
// here. The last test covers describe, whose phrases the record readers put into their own type
// errors.
TEST(ProtocolJsonText, IntegersAreUnsignedWhenNonNegativeAndSignedWhenNegative) {
    struct Case {
        const char* text;
        BufferedValue expected;
    };
    // The rows sit on the edges of each class. 18446744073709551615 is 2^64-1 and stays unsigned,
    // while one more becomes a double; -0 becomes unsigned zero. A fraction or an exponent makes a
    // double even for a whole value, as in 1e2. Too small a magnitude such as 1e-400 becomes 0.0,
    // whereas 1e400 is refused in the error table below.
    const Case cases[] = {
        {"0", BufferedValue(std::uint64_t{0})},
        {"-0", BufferedValue(std::uint64_t{0})},
        {"5", BufferedValue(std::uint64_t{5})},
        {"-5", BufferedValue(std::int64_t{-5})},
        {"18446744073709551615", BufferedValue(std::numeric_limits<std::uint64_t>::max())},
        {"-9223372036854775808", BufferedValue(std::numeric_limits<std::int64_t>::min())},
        // Beyond the 64-bit ranges an integer is kept as a double.
        {"18446744073709551616", BufferedValue(18446744073709551616.0)},
        {"-9223372036854775809", BufferedValue(-9223372036854775809.0)},
        {"1.0", BufferedValue(1.0)},
        {"1e2", BufferedValue(100.0)},
        {"-2.5E-1", BufferedValue(-0.25)},
        {"1e-400", BufferedValue(0.0)},
    };
    for (const auto& c : cases) {
        auto v = parse_buffered(c.text);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
        EXPECT_EQ(*v, c.expected) << c.text;
    }
}

TEST(ProtocolJsonText, StringsUnescapeAndKeepUtf8) {
    auto v = parse_buffered(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00é")");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, BufferedValue(std::string("a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9")));
}

TEST(ProtocolJsonText, ObjectsKeepOrderAndRepeatedKeys) {
    auto v = parse_buffered(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    // The object is a list of pairs, so both "b" entries survive. Whether a repeated key is an
    // error is left to the record readers, which could not detect one if it were merged here.
    BufferedObject expected{{"b", BufferedValue(std::uint64_t{1})},
                            {"a", BufferedValue(std::uint64_t{2})},
                            {"b", BufferedValue(std::uint64_t{3})}};
    EXPECT_EQ(*v, BufferedValue(expected));
}

TEST(ProtocolJsonText, SyntaxErrorsCarryLineAndColumn) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count bytes from 1 and start again after a newline. In "[1,]" the bracket that
    // breaks the rule is byte 4. When input ends early, the column is that of the last byte read,
    // so "tru" gives 3 and empty text gives 0. A lone surrogate is reported at its last hex digit,
    // column 7, and not at the x after it.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "invalid number at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"[\n1,\n  x]", "expected value at line 3 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(parse_buffered(c.text)), c.error) << c.text;
    }
}

// Where the parser underneath stops is not always where the failure is named: inside escapes,
// after a leading zero, at a sequence cut short by the end. The names and places stay the ones
// of the table above.
TEST(ProtocolJsonText, FailuresInsideTokensAreNamedWhereTheyAre) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"y":"\ux":1})", "invalid escape at line 1 column 9"},
        {R"("\uud800")", "invalid escape at line 1 column 4"},
        {R"("\ud800\u\ud800")", "invalid escape at line 1 column 10"},
        {R"("\ud800\u00")", "invalid escape at line 1 column 12"},
        {"[\"a\\\xC3\"]", "invalid escape at line 1 column 5"},
        {"\"\\\t\"", "invalid escape at line 1 column 3"},
        {R"("\udced83d")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {R"("\u00e9\udced83d")", "lone trailing surrogate in hex escape at line 1 column 13"},
        {R"("\ude00u")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\\\xA0\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\r\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"[{\"\xED", "invalid UTF-8 in string at line 1 column 4"},
        {"\"a\xED" "e", "invalid UTF-8 in string at line 1 column 3"},
        {"00", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(parse_buffered(c.text)), c.error) << c.text;
    }
}

TEST(ProtocolJsonText, NestingStopsAt128Levels) {
    // The limit is inclusive: 128 open arrays parse, and the 129th opening bracket fails at its
    // own column, before any closing bracket is reached.
    std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_buffered(ok));
    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(error_text(parse_buffered(deep)), "recursion limit exceeded at line 1 column 129");
    // Far deeper input is refused at the limit rather than exhausting the stack.
    EXPECT_FALSE(parse_buffered(std::string(1'000'000, '[')));
}

TEST(ProtocolJsonText, DescribesValuesAsFailureTextsNameThem) {
    struct Case {
        const char* text;
        const char* description;
    };
    // Doubles keep a decimal point, so 7.0 cannot be mistaken for the integer 7, and 1e3 is
    // written out as 1000.0. Quotes inside a string are escaped again, and containers are named by
    // kind without their contents.
    const Case cases[] = {
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"7.0", "floating point `7.0`"},
        {"1e3", "floating point `1000.0`"},
        {"0.25", "floating point `0.25`"},
        {"true", "boolean `true`"},
        {"\"a\\\"b\"", "string \"a\\\"b\""},
        {"null", "null"},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        auto v = parse_buffered(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(describe(*v), c.description) << c.text;
    }
}

}  // namespace protocol_json_text_test
