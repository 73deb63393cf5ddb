// Server frames: a JSON array of messages tagged by "cmd", read all or nothing.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/server_message.hpp"

#include <gtest/gtest.h>

namespace protocol_frame_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;

// Closes every unknown-variant failure expected below. It repeats the reader's list word for word
// and in order, so a kind added to that list or moved within it has to be changed here too.
const std::string kinds_text =
    "one of `RoomInfo`, `ConnectionRefused`, `Connected`, `ReceivedItems`, `LocationInfo`, `RoomUpdate`, "
    "`Print`, `PrintJSON`, `DataPackage`, `Bounced`, `InvalidPacket`, `Retrieved`, `SetReply`";

// Reduces messages to their kinds in frame order, so a missing, extra or swapped message shows up
// in one comparison.
std::vector<std::string> kinds_of(const std::vector<ServerMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.emplace_back(server_message_kind(m));
    return out;
}

TEST(ProtocolFrame, ReadsEveryMessageInFrameOrder) {
    struct Case {
        const char* frame;
        std::vector<std::string> kinds;
    };
    // A frame without messages is a success with an empty list, also when whitespace stands inside
    // and around the brackets.
    const Case cases[] = {
        {"[]", {}},
        {" \t\r\n[ ] \n", {}},
        {R"([{"cmd":"Print","text":"a"},{"cmd":"InvalidPacket","text":"b","type":"cmd"}])", {"Print", "InvalidPacket"}},
        // "cmd" need not come first, and further members are passed over.
        {R"([{"text":"a","cmd":"Print","extra":{"deep":[1,2,{"x":null}]}}])", {"Print"}},
        // The array form: the kind first, then the body's fields by position.
        {R"([["Print","a"]])", {"Print"}},
        {R"([["ReceivedItems",0,[]]])", {"ReceivedItems"}},
    };
    for (const auto& c : cases) {
        auto messages = read_server_message_list(c.frame);
        // The error is streamed only if the assertion fails, which is the one case in which there
        // is an error to read.
        ASSERT_TRUE(messages) << c.frame << ": " << messages.error().to_string();
        EXPECT_EQ(kinds_of(*messages), c.kinds) << c.frame;
    }
}

TEST(ProtocolFrame, PlainPrintBody) {
    // The text comes before the kind is known and contains escapes, so it must survive until `cmd`
    // is reached and still be decoded. The unknown `x` is passed over.
    auto messages = read_server_message_list(R"([{"text":"hello \"world\"","cmd":"Print","x":1}])");
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(std::get<PlainPrint>((*messages)[0]).text, "hello \"world\"");
}

TEST(ProtocolFrame, FailuresNameTheirCauseAndPosition) {
    struct Case {
        const char* frame;
        std::string error;
    };
    // Columns count from 1 and mark the character at which the reader gave up. An unknown kind is
    // placed at the closing quote of its name, column 14 for `Nope`, whereas a body lacking `text`
    // is placed at the closing brace, column 16. In the array form the lengths leave out the kind,
    // so `["Print"]` has length 0. Kinds are case-sensitive, as `print` shows.
    const Case cases[] = {
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[] []", "trailing characters at line 1 column 4"},
        {"[]x", "trailing characters at line 1 column 3"},
        {"[1]", "invalid type: integer `1`, expected internally tagged enum ServerMessage at line 1 column 2"},
        {"[null]", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 5"},
        {R"([{"text":"hi"}])", "missing field `cmd` at line 1 column 14"},
        {R"([{"Cmd":"Print","text":"hi"}])", "missing field `cmd` at line 1 column 28"},
        {"[[]]", "missing field `cmd` at line 1 column 3"},
        {R"([{"cmd":"Print","cmd":"Print","text":"x"}])", "duplicate field `cmd` at line 1 column 22"},
        {R"([{"cmd":6}])", "invalid type: integer `6`, expected variant identifier at line 1 column 9"},
        {R"([[6,"x"]])", "invalid type: integer `6`, expected variant identifier at line 1 column 3"},
        {R"([{"cmd":"Nope"}])", "unknown variant `Nope`, expected " + kinds_text + " at line 1 column 14"},
        {R"([{"cmd":"print","text":"x"}])", "unknown variant `print`, expected " + kinds_text + " at line 1 column 15"},
        // A body's failure is placed at the end of its message.
        {R"([{"cmd":"Print"}])", "missing field `text` at line 1 column 16"},
        {R"([{"cmd":"Print","text":5}])", "invalid type: integer `5`, expected a string at line 1 column 25"},
        {R"([{"cmd":"Print","text":"a","text":"b"}])", "duplicate field `text` at line 1 column 38"},
        {R"([["Print"]])", "invalid length 0, expected struct PlainPrint with 1 element at line 1 column 10"},
        {R"([["Print","a","b"]])", "invalid length 2, expected 1 element in sequence at line 1 column 18"},
        {"[\n  {\"cmd\": \"Nope\"}\n]", "unknown variant `Nope`, expected " + kinds_text + " at line 2 column 16"},
        {R"([{"cmd":"Print","text":"a"},])", "trailing comma at line 1 column 29"},
        {R"([{"cmd":"Print","text":"a"})", "EOF while parsing a list at line 1 column 27"},
    };
    // Compares the complete text with its position, so a change in where the reader stops fails
    // here even if the message stays the same.
    for (const auto& c : cases) EXPECT_EQ(error_text(read_server_message_list(c.frame)), c.error) << c.frame;
}

TEST(ProtocolFrame, OneBadMessageLosesTheWholeFrame) {
    // The first message alone would read; the frame is still refused as a whole.
    auto r = read_server_message_list(R"([{"cmd":"Print","text":"a"},{"cmd":"Nope"}])");
    ASSERT_FALSE(r);
    // The message holds the cause alone, without the position. The column checked next, 41, is the
    // closing quote of `Nope`, counted from the start of the frame and not of the message.
    EXPECT_EQ(r.error().message, "unknown variant `Nope`, expected " + kinds_text);
    // The element's failure is reported even when the text after it is broken.
    EXPECT_EQ(r.error().column, 41u);
    auto broken_after = read_server_message_list(R"([{"cmd":"Nope"}, this is not json)");
    ASSERT_FALSE(broken_after);
    // 15 is the length of "unknown variant"; the rest of the message is covered by the checks
    // above.
    EXPECT_EQ(broken_after.error().message.substr(0, 15), "unknown variant");
}

TEST(ProtocolFrame, PrintJsonFallsBackToTheUntypedKind) {
    // A `type` that names no known kind does not fail the message as long as its `data` can be
    // read; it becomes the Unknown alternative.
    auto ok = read_server_message_list(R"([{"cmd":"PrintJSON","type":"NoSuchKind","data":[{"text":"x"}]}])");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(std::holds_alternative<NetworkPrint::Unknown>(std::get<NetworkPrint>((*ok)[0]).kind));

    // Here the data part itself is unreadable, so the untyped fallback fails as well. The single
    // message then names no particular cause, and it is placed at the end of the message, column
    // 55.
    EXPECT_EQ(error_text(read_server_message_list(R"([{"cmd":"PrintJSON","type":"Tutorial","data":[{"x":1}]}])")),
              "data did not match any variant of untagged enum NetworkPrint at line 1 column 55");
}

TEST(ProtocolFrame, NestingIsLimitedTo127LevelsCountingTheFrame) {
    // Frame (1), message (2), keys object (3), then arrays down to the limit.
    auto frame_with = [](int arrays) {
        return std::string(R"([{"cmd":"Retrieved","keys":{"k":)") + std::string(arrays, '[') +
               std::string(arrays, ']') + "}}]";
    };
    // 124 arrays and the 3 outer levels make exactly 127, the deepest frame that reads; one more
    // array makes 128 and is refused.
    auto deepest = read_server_message_list(frame_with(124));
    ASSERT_TRUE(deepest) << deepest.error().to_string();
    auto too_deep = read_server_message_list(frame_with(125));
    ASSERT_FALSE(too_deep);
    // The arrays start right after these 32 characters, so the bracket that exceeds the limit, the
    // 125th, stands at column 157.
    std::size_t prefix = std::string(R"([{"cmd":"Retrieved","keys":{"k":)").size();
    EXPECT_EQ(too_deep.error().to_string(),
              fmt::format("recursion limit exceeded at line 1 column {}", prefix + 125));
    // Nesting inside the "cmd" position and in the array form counts as well.
    EXPECT_FALSE(read_server_message_list(std::string(128, '[') + std::string(128, ']')));
    // The limit has to stop the descent itself: following 200000 open brackets by recursion could
    // exhaust the stack before the missing ends were noticed.
    EXPECT_FALSE(read_server_message_list(std::string(200000, '[')));
}

}  // namespace protocol_frame_test
