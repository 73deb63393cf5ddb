// Parts of rich-text prints: typed kinds, their fallback to plain text, and colours.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/rich_text.hpp"

#include <gtest/gtest.h>

namespace protocol_rich_text_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;
using T = NetworkText;

// Checks how one part of a rich-text print is read by read_network_text, and lists of parts by
// read_network_text_list. A part becomes its typed kind when all the fields of that kind fit;
// otherwise an object with a single string "text" falls back to plain text. If that is impossible
// too, reading fails with the one message held here. The tables follow those outcomes in turn, and
// the last test adds the conversion between colours and their names.
const char* const no_text_match = "data did not match any variant of untagged enum NetworkText";

TEST(ProtocolRichText, PartsReadAsTheirKindOrDegradeToText) {
    struct Case {
        const char* part;
        NetworkText expected;
    };
    // Ids arrive as strings and must be whole numbers in range: "+7" and "007" both give 7, while
    // "4294967296", which is 2^32, stays plain text. An item part needs player and flags as well,
    // but an extra color is ignored. A colour may be a lower-case name or a map with exactly one
    // entry whose value is null or an empty map. Numeric types are zero-based positions, so 2
    // selects item_id, while 2.0 does not. Array parts list the type, the text, then the remaining
    // fields, so ["item_id","3",1,2] has player 1 and flags 2.
    const Case cases[] = {
        {R"({"text":"plain"})", {T::Text{"plain"}}},
        {R"({"type":"text","text":"plain"})", {T::Text{"plain"}}},
        {R"({"type":"player_id","text":"7"})", {T::PlayerId{7}}},
        {R"({"type":"player_id","text":"+7"})", {T::PlayerId{7}}},
        {R"({"type":"player_id","text":"007"})", {T::PlayerId{7}}},
        {R"({"type":"player_id","text":"4294967295"})", {T::PlayerId{4294967295u}}},
        {R"({"type":"player_id","text":"4294967296"})", {T::Text{"4294967296"}}},
        {R"({"type":"player_id","text":"-7"})", {T::Text{"-7"}}},
        {R"({"type":"player_name","text":"Wren"})", {T::PlayerName{"Wren"}}},
        {R"({"text":"12","type":"item_id","player":1,"flags":255})", {T::ItemId{12, 1, 255}}},
        {R"({"type":"item_id","text":"-9223372036854775808","player":1,"flags":0})",
         {T::ItemId{std::numeric_limits<std::int64_t>::min(), 1, 0}}},
        {R"({"type":"item_id","text":"9223372036854775808","player":1,"flags":0})", {T::Text{"9223372036854775808"}}},
        {R"({"type":"item_id","text":"1 2","player":1,"flags":0})", {T::Text{"1 2"}}},
        {R"({"type":"item_id","text":"1.5","player":1,"flags":0})", {T::Text{"1.5"}}},
        {R"({"type":"item_id","text":"abc","player":1,"flags":0})", {T::Text{"abc"}}},
        {R"({"type":"item_id","text":"12","player":1})", {T::Text{"12"}}},
        {R"({"type":"item_id","text":"12","player":1,"flags":256})", {T::Text{"12"}}},
        {R"({"type":"item_id","text":"12","player":1,"flags":-1})", {T::Text{"12"}}},
        {R"({"type":"item_id","text":"12","player":1,"flags":0,"color":"red"})", {T::ItemId{12, 1, 0}}},
        {R"({"type":"location_id","text":"-5","player":2})", {T::LocationId{-5, 2}}},
        {R"({"type":"entrance_name","text":"Gate"})", {T::EntranceName{"Gate"}}},
        {R"({"type":"color","text":"c","color":"red_bg"})", {T::Color{"c", TextColor::RedBg}}},
        {R"({"type":"color","text":"c","color":{"red":null}})", {T::Color{"c", TextColor::Red}}},
        {R"({"type":"color","text":"c","color":{"bold":{}}})", {T::Color{"c", TextColor::Bold}}},
        {R"({"type":"color","text":"c","color":{"red":1}})", {T::Text{"c"}}},
        {R"({"type":"color","text":"c","color":{"red":null,"bold":null}})", {T::Text{"c"}}},
        {R"({"type":"color","text":"c","color":"Red"})", {T::Text{"c"}}},
        {R"({"type":"color","text":"c","color":"orange"})", {T::Text{"c"}}},
        // Kinds selected by position; anything but 0 to 5 as an integer leaves the part to plain text.
        {R"({"type":2,"text":"12","player":1,"flags":0})", {T::ItemId{12, 1, 0}}},
        {R"({"type":6,"text":"12"})", {T::Text{"12"}}},
        {R"({"type":-1,"text":"12"})", {T::Text{"12"}}},
        {R"({"type":2.0,"text":"12","player":1,"flags":0})", {T::Text{"12"}}},
        {R"({"type":"player_id","type":"player_id","text":"1"})", {T::Text{"1"}}},
        {R"(["player_name","Wren"])", {T::PlayerName{"Wren"}}},
        {R"(["item_id","3",1,2])", {T::ItemId{3, 1, 2}}},
    };
    for (const auto& c : cases) {
        auto part = read_network_text(json(c.part));
        // Stops the test before the dereference below, which needs a value.
        ASSERT_TRUE(part) << c.part;
        EXPECT_EQ(*part, c.expected) << c.part;
    }
}

TEST(ProtocolRichText, PartsThatAreNotEvenTextFail) {
    // Plain text is only recovered from objects with one string "text", so a missing, repeated or
    // non-string one fails. Arrays have no such fallback: ["text","x"] fails although the same
    // content as an object is accepted, and ["player_name"] fails for being one element short.
    for (const char* part : {R"("text")", "5", "null", R"({"text":5})", R"({"text":null})", R"({"type":"text"})",
                             R"({"type":"player_name","text":"a","text":"b"})", R"(["text","x"])", R"(["player_name"])",
                             R"(["player_name","a","b"])", "[]"}) {
        EXPECT_EQ(error_text(read_network_text(json(part))), no_text_match) << part;
    }
}

TEST(ProtocolRichText, Lists) {
    EXPECT_EQ(read_network_text_list(json("[]"))->size(), 0u);
    auto parts = read_network_text_list(json(R"([{"text":"a"},{"type":"player_id","text":"1"}])"));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->size(), 2u);
    // The first part is fine, yet the whole list fails, and the message is that of the bad part,
    // without its position.
    EXPECT_EQ(error_text(read_network_text_list(json(R"([{"text":"a"},{"text":1}])"))), no_text_match);
    // The names match the spellings used in the JSON, with an underscore before bg for
    // backgrounds.
    EXPECT_EQ(text_color_name(TextColor::WhiteBg), "white_bg");
    EXPECT_EQ(text_color_from_name("magenta"), TextColor::Magenta);
}

}  // namespace protocol_rich_text_test
