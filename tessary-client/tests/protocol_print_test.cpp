// PrintJSON bodies: fifteen typed kinds, positional forms and the untyped fallback.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/print.hpp"

#include <gtest/gtest.h>

namespace protocol_print_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;

// Sends PrintJSON bodies through read_network_print and checks which of three outcomes each one
// gets: a typed kind, the Unknown kind that still carries its text, or a failure with the one
// message held here. kind_of folds the three into a single string, so one table can cover them
// all. An object whose typed fields do not fit drops to Unknown as long as its "data" is readable;
// without that, reading fails. A second test then looks inside the decoded kinds.
const char* const no_print_match = "data did not match any variant of untagged enum NetworkPrint";
// A member without surrounding braces, so that each row can splice it between its own members. It
// holds exactly one part, a count kind_of relies on.
const std::string data = R"("data":[{"text":"t"}])";

// Returns the kind name, or the error message when reading fails, and on the way checks that the
// text parts were kept, for Unknown as well.
std::string kind_of(const std::string& body) {
    auto print = read_network_print(json(body));
    if (!print) return print.error().message;
    // The expected part count is worked out from the body text: none for a literal empty list or a
    // positional body, otherwise the one part of `data`. A new row with another number of parts,
    // or a positional row with parts, needs this rule changed.
    bool empty_data = body.find(R"("data":[])") != std::string::npos || body.starts_with("[");
    EXPECT_EQ(print->data().size(), empty_data ? 0u : 1u) << body;
    return std::string(network_print_kind_name(*print));
}

TEST(ProtocolPrint, EveryKindAndItsFallback) {
    // A complete, valid item, so that in the rows using it the other members decide the outcome.
    const std::string item = R"("item":{"item":1,"location":2,"player":3,"flags":0})";
    struct Case {
        std::string body;
        const char* kind;
    };
    // Numeric types are zero-based positions among the kinds: 7 is Tutorial, 14 is Countdown, and
    // 15 is past the end. The string "14" is not a position. Members a kind does not use are
    // ignored, as in the Goal row, but a repeated known one, such as slot, rules the kind out.
    // 4294967296 is 2^32, one past the range of receiving. Positional bodies have no fallback:
    // ["Goal",[],0] is one element short and fails outright, although its data is fine.
    const Case cases[] = {
        {R"({"type":"ItemSend",)" + data + R"(,"receiving":1,)" + item + "}", "ItemSend"},
        {R"({"type":"ItemSend",)" + data + R"(,"receiving":-1,)" + item + "}", "Unknown"},
        {R"({"type":"ItemSend",)" + data + R"(,"receiving":4294967296,)" + item + "}", "Unknown"},
        {R"({"type":"ItemSend",)" + data + R"(,"receiving":3.0,)" + item + "}", "Unknown"},
        {R"({"type":"ItemSend",)" + data + R"(,"receiving":null,)" + item + "}", "Unknown"},
        {R"({"type":"ItemCheat",)" + data + R"(,"receiving":1,"team":0,)" + item + "}", "ItemCheat"},
        {R"({"type":"Hint",)" + data + R"(,"receiving":1,"found":true,)" + item + "}", "Hint"},
        {R"({"type":"Hint",)" + data + R"(,"receiving":1,)" + item + "}", "Unknown"},
        {R"({"type":"Hint",)" + data + R"(,"receiving":1,"found":1,)" + item + "}", "Unknown"},
        {R"({"type":"Join",)" + data + R"(,"team":0,"slot":1,"tags":[]})", "Join"},
        {R"({"type":"Join",)" + data + R"(,"team":0,"slot":1,"tags":["a",1]})", "Unknown"},
        {R"({"type":"Part",)" + data + R"(,"team":0,"slot":1})", "Part"},
        {R"({"type":"Part",)" + data + R"(,"team":0,"slot":1,"slot":2})", "Unknown"},
        {R"({"type":"Chat",)" + data + R"(,"team":0,"slot":1,"message":"hi"})", "Chat"},
        {R"({"type":"ServerChat",)" + data + R"(,"message":"hi"})", "ServerChat"},
        {R"({"type":"Tutorial",)" + data + R"(,"team":0,"slot":1})", "Tutorial"},
        {R"({"type":"TagsChanged",)" + data + R"(,"team":0,"slot":1,"tags":["DeathLink"]})", "TagsChanged"},
        {R"({"type":"CommandResult",)" + data + "}", "CommandResult"},
        {R"({"type":"AdminCommandResult",)" + data + "}", "AdminCommandResult"},
        {R"({"type":"Goal",)" + data + R"(,"team":0,"slot":1,"receiving":5,"message":"x"})", "Goal"},
        {R"({"type":"Release",)" + data + R"(,"team":0,"slot":1})", "Release"},
        {R"({"type":"Collect",)" + data + R"(,"team":0,"slot":1})", "Collect"},
        {R"({"type":"Countdown",)" + data + R"(,"countdown":0})", "Countdown"},
        {R"({"type":"Countdown",)" + data + R"(,"countdown":18446744073709551615})", "Countdown"},
        {R"({"type":"Countdown",)" + data + R"(,"countdown":-1})", "Unknown"},
        {R"({"type":14,)" + data + R"(,"countdown":3})", "Countdown"},
        {R"({"type":15,)" + data + R"(,"countdown":3})", "Unknown"},
        {R"({"type":"14",)" + data + R"(,"countdown":3})", "Unknown"},
        {R"({"type":"countdown",)" + data + R"(,"countdown":3})", "Unknown"},
        {R"({"type":"Countdowns",)" + data + R"(,"countdown":3})", "Unknown"},
        {"{" + data + "}", "Unknown"},
        {R"({"type":"Tutorial","type":"Tutorial",)" + data + "}", "Unknown"},
        {R"({"type":"Goal","data":[]})", "Unknown"},
        {R"({"type":"Tutorial","data":[]})", "Tutorial"},
        {R"(["Goal",[],0,1])", "Goal"},
        {R"([7,[]])", "Tutorial"},
        // Failures: no usable "data" at all.
        {R"({"type":"Tutorial"})", no_print_match},
        {R"({"type":"Tutorial","data":null})", no_print_match},
        {R"({"type":"Tutorial","data":{}})", no_print_match},
        {R"({"type":"Tutorial","data":[],"data":[]})", no_print_match},
        {R"({"type":"Tutorial","data":[{"text":1}]})", no_print_match},
        {R"(["Goal",[],0])", no_print_match},
        {R"(["Goal",[],0,1,2])", no_print_match},
        {R"([])", no_print_match},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.body), c.kind) << c.body;
}

TEST(ProtocolPrint, FieldsOfTypedKinds) {
    // The positional order is type, data, team, slot, so the two last numbers land in team and
    // slot.
    auto print = read_network_print(json(R"(["Goal",[],0,1])"));
    ASSERT_TRUE(print);
    // std::get throws if another kind was chosen, which fails the test before a field is read.
    const auto& goal = std::get<NetworkPrint::Goal>(print->kind);
    EXPECT_EQ(goal.team, 0u);
    EXPECT_EQ(goal.slot, 1u);

    auto send = read_network_print(json(
        R"({"type":"ItemSend","receiving":2,"item":[10,20,1,4],"data":[{"type":"player_id","text":"1"},{"text":" found "}]})"));
    ASSERT_TRUE(send);
    const auto& s = std::get<NetworkPrint::ItemSend>(send->kind);
    // The receiver is 2 while the item's own player is 1, so a mix-up of the two would show.
    EXPECT_EQ(s.receiving, 2u);
    EXPECT_EQ(s.item, (NetworkItem{10, 20, 1, 4}));
    EXPECT_EQ(s.data.at(0), NetworkText{NetworkText::PlayerId{1}});

    // A kind whose fields do not fit keeps its text in the fallback.
    auto unknown = read_network_print(json(R"({"type":"Chat","data":[{"text":"hello"}],"team":0})"));
    ASSERT_TRUE(unknown);
    // The Chat body has neither slot nor message, so only its text part is left to check.
    EXPECT_EQ(std::get<NetworkPrint::Unknown>(unknown->kind).data.at(0), NetworkText{NetworkText::Text{"hello"}});
}

}  // namespace protocol_print_test
