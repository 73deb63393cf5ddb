// ReceivedItems, LocationInfo, InvalidPacket, Retrieved and SetReply bodies.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/items.hpp"

#include <gtest/gtest.h>

namespace protocol_items_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;

// Feeds literal JSON bodies to the readers of item messages and compares both the decoded records
// and the exact failure texts. Each body goes through json() into a read_ function, and the result
// is asserted to be a success before its fields are touched. Rejected bodies go through error_text
// instead, so one string comparison covers them; the longer lists of these are tables of body and
// expected message. The tests share no state and can run in any order.
struct ItemErrorCase {
    const char* body;
    const char* error;
};

TEST(ProtocolItems, ReceivedItems) {
    auto none = read_received_items(json(R"({"index":0,"items":[]})"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->index, 0u);
    EXPECT_TRUE(none->items.empty());
    // One array mixes the positional and the object form of an item, and index comes after items,
    // so neither form nor member order may matter. The index is 2^64-1, the largest value the
    // reader can hold as an unsigned integer.
    auto two = read_received_items(json(R"({"items":[[1,2,3,4],{"item":5,"location":6,"player":7,"flags":8}],"index":18446744073709551615})"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->index, 18446744073709551615u);
    EXPECT_EQ(two->items, (std::vector<NetworkItem>{{1, 2, 3, 4}, {5, 6, 7, 8}}));

    const ItemErrorCase cases[] = {
        {R"({"index":-1,"items":[]})", "invalid value: integer `-1`, expected an unsigned size"},
        {R"({"index":"0","items":[]})", "invalid type: string \"0\", expected an unsigned size"},
        {R"({"items":[]})", "missing field `index`"},
        // One bad item fails the whole message; no item of it survives.
        {R"({"index":0,"items":[[1,2,3,4],[1,2,3,256]]})", "invalid value: integer `256`, expected u8"},
        {R"({"index":0,"items":{}})", "invalid type: map, expected a sequence"},
        {R"([0])", "invalid length 1, expected struct ReceivedItems with 2 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_received_items(json(c.body))), c.error) << c.body;
}

TEST(ProtocolItems, LocationInfoAndInvalidPacket) {
    EXPECT_TRUE(read_location_info(json(R"({"locations":[]})")));
    EXPECT_EQ(error_text(read_location_info(json(R"({"locations":{}})"))), "invalid type: map, expected a sequence");
    // An array is read as the positional form, so an empty one is reported by its length and not
    // as a missing `locations`.
    EXPECT_EQ(error_text(read_location_info(json("[]"))), "invalid length 0, expected struct LocationInfo with 1 element");
    auto packet = read_invalid_packet(json(R"({"type":"cmd","text":"bad","original_cmd":"Say"})"));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->text, "bad");
    EXPECT_EQ(error_text(read_invalid_packet(json(R"({"type":"cmd"})"))), "missing field `text`");
}

TEST(ProtocolItems, RetrievedKeysAreAMapOfFreeValues) {
    // The key "b" is repeated on purpose: the later value replaces the earlier one, which leaves
    // two keys and not three.
    auto r = read_retrieved(json(R"({"keys":{"a":null,"b":1,"b":[2,{"z":1}]}})"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->keys.size(), 2u);
    EXPECT_TRUE(r->keys.at("a").is_null());
    // Indexing works only if the second "b" won, because the first is the plain number 1.
    EXPECT_EQ(r->keys.at("b").at(1).at("z").as_int64(), 1);
    EXPECT_EQ(error_text(read_retrieved(json(R"({"keys":[]})"))), "invalid type: sequence, expected a map");
    EXPECT_EQ(error_text(read_retrieved(json(R"({"keys":null})"))), "invalid type: null, expected a map");
}

TEST(ProtocolItems, SetReply) {
    // Three spellings of absent optionals must read alike: left out, given as null, and null in
    // their array positions.
    for (const char* body : {R"({"key":"k","value":5})", R"({"key":"k","value":5,"original_value":null,"slot":null})",
                             R"(["k",5,null,null])"}) {
        auto r = read_set_reply(json(body));
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(r->key, "k");
        EXPECT_EQ(r->value.as_int64(), 5);
        EXPECT_FALSE(r->original_value);
        EXPECT_FALSE(r->slot);
    }
    // A null `value` is a real value and is kept, while a null `original_value` in the loop above
    // counts as absent.
    auto full = read_set_reply(json(R"({"key":"k","value":null,"original_value":[1],"slot":3})"));
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->value.is_null());
    EXPECT_EQ(full->original_value->at(0).as_int64(), 1);
    EXPECT_EQ(full->slot, 3u);

    const ItemErrorCase cases[] = {
        {R"({"key":"k"})", "missing field `value`"},
        {R"({"key":"k","value":1,"slot":-1})", "invalid value: integer `-1`, expected u32"},
        {R"(["k",5])", "invalid length 2, expected struct SetReply with 4 elements"},
        {R"({"key":5,"value":1})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_set_reply(json(c.body))), c.error) << c.body;
    // The lookup gives the zero-based position in the array form: key, value, original_value,
    // slot, hence 2.
    EXPECT_EQ(set_reply_field("original_value"), 2u);
    EXPECT_EQ(set_reply_field("cmd"), std::nullopt);
}

}  // namespace protocol_items_test
