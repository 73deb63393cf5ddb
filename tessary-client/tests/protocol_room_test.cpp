// RoomInfo, ConnectionRefused, Connected and RoomUpdate bodies.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/room.hpp"
#include "tessary_rs/protocol/server_message.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace protocol_room_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;
using tessary_rs::intern;

// Checks how the room message readers turn buffered JSON into RoomInfo, ConnectionRefused,
// Connected and RoomUpdate values, and the exact text they fail with. Bodies are built as text,
// parsed by the shared json helper and handed to one reader. Tables of RoomErrorCase then compare
// its outcome through error_text, while separate expectations look at the fields of successful
// reads. Most bodies differ from a good one in a single detail, so a changed message points at one
// rule. The last test goes through the message list reader instead, with a whole frame of two
// messages.
struct RoomErrorCase {
    // Normally a whole JSON body; the slot key table stores just the bare key here and wraps it in
    // a body inside its loop.
    std::string body;
    std::string error;  // "<ok>" for a successful read
};

// A RoomInfo body with members replaced (removed where the new text is empty).
std::string room_info_with(const std::map<std::string, std::string>& changes) {
    // A vector keeps the members in this order in the text. Some defaults are deliberately uneven:
    // one version is an object and the other an array, "AP" is listed twice, and the checksum key
    // "Other" appears twice with different values.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"version", R"({"major":0,"minor":6,"build":6,"class":"Version"})"},
        {"generator_version", R"([0,6,5,"Version"])"},
        {"tags", R"(["AP","AP","WebHost"])"},
        {"password", "false"},
        {"permissions", R"({"release":1,"collect":6,"remaining":7})"},
        {"hint_cost", "10"},
        {"location_check_points", "1"},
        {"games", R"(["Kestrune","Other"])"},
        {"datapackage_checksums", R"({"Kestrune":"abc","Other":"x","Other":"y"})"},
        {"seed_name", R"("S1")"},
        {"time", "1700000000.5"},
    };
    std::string out = "{";
    for (const auto& [name, v] : members) {
        // Only names in the list above are looked up, so a change under a misspelt name has no
        // effect and the default body is tested instead.
        auto change = changes.find(name);
        std::string text = change == changes.end() ? v : change->second;
        if (text.empty()) continue;
        // A length above 1 means a member already follows the brace. Testing the text rather than
        // the loop position keeps the commas right even when the first member is removed.
        if (out.size() > 1) out += ",";
        out += "\"" + name + "\":" + text;
    }
    // Each body also ends with an unknown member, so every successful read shows that unknown
    // names are skipped. Its leading comma needs at least one listed member to remain.
    return out + R"(,"extra":{"anything":[1,2]}})";
}

TEST(ProtocolRoom, RoomInfoReadsEveryMember) {
    auto info = read_room_info(json(room_info_with({})));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->version, (NetworkVersion{0, 6, 6, "Version"}));
    EXPECT_EQ(info->generator_version, (NetworkVersion{0, 6, 5, "Version"}));
    // The body lists three tags, but the two equal "AP" entries collapse into one in the set.
    EXPECT_EQ(info->tags, (std::set{intern("AP"), intern("WebHost")}));
    EXPECT_FALSE(info->password);
    EXPECT_EQ(info->permissions, (PermissionMap{Permission{1}, Permission{6}, Permission{7}}));
    EXPECT_EQ(info->hint_cost, 10);
    EXPECT_EQ(info->location_check_points, 1u);
    EXPECT_EQ(info->games, (std::set{intern("Kestrune"), intern("Other")}));
    // Three checksum entries leave two keys, and the later "Other" value, "y", replaces "x". A
    // repeated key in a map is accepted this way, whereas a repeated struct field is an error, as
    // the `major` case in the next test shows.
    EXPECT_EQ(info->datapackage_checksums.size(), 2u);
    EXPECT_EQ(info->datapackage_checksums.at(intern("Other")), "y");
    EXPECT_EQ(info->seed_name, "S1");
    // duration_cast drops fractions, so the extra second cannot come from this line: the reader
    // itself has to turn 1700000000.5 into at least 1700000001 seconds.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(info->time.time_since_epoch()).count(), 1700000001);
}

TEST(ProtocolRoom, RoomInfoMembers) {
    // Where a body has two faults, the expected text fixes which one is reported. With `tags` and
    // `time` both gone, `tags` is named; a bad permission value of 3 is reported ahead of the
    // absent `collect`. The array bodies are read by position, so the 1 in "[1]" is taken for the
    // version and fails as a NetworkVersion.
    const RoomErrorCase cases[] = {
        {room_info_with({{"time", ""}}), "missing field `time`"},
        {room_info_with({{"tags", ""}, {"time", ""}}), "missing field `tags`"},
        {room_info_with({{"password", "1"}}), "invalid type: integer `1`, expected a boolean"},
        {room_info_with({{"password", "null"}}), "invalid type: null, expected a boolean"},
        {room_info_with({{"hint_cost", "255"}}), "<ok>"},
        {room_info_with({{"hint_cost", "256"}}), "invalid value: integer `256`, expected u8"},
        {room_info_with({{"hint_cost", "2.0"}}), "invalid type: floating point `2.0`, expected u8"},
        {room_info_with({{"tags", "[]"}}), "<ok>"},
        {room_info_with({{"tags", "null"}}), "invalid type: null, expected a sequence"},
        {room_info_with({{"games", "{}"}}), "invalid type: map, expected a sequence"},
        {room_info_with({{"datapackage_checksums", R"({"G":5})"}}), "invalid type: integer `5`, expected a string"},
        {room_info_with({{"datapackage_checksums", "[]"}}), "invalid type: sequence, expected a map"},
        {room_info_with({{"time", "10.4"}}), "<ok>"},
        {room_info_with({{"time", R"("10")"}}), "invalid type: string \"10\", expected f64"},
        {room_info_with({{"permissions", R"({"release":1,"collect":6,"remaining":3})"}}),
         "invalid value: 3, expected one of: 0, 1, 2, 6, 7"},
        {room_info_with({{"permissions", R"({"release":1,"remaining":3})"}}), "invalid value: 3, expected one of: 0, 1, 2, 6, 7"},
        {room_info_with({{"permissions", R"({"release":1,"remaining":2})"}}), "missing field `collect`"},
        {room_info_with({{"permissions", "[1,2]"}}), "invalid length 2, expected struct PermissionMap with 3 elements"},
        {room_info_with({{"permissions", "7"}}), "invalid type: integer `7`, expected struct PermissionMap"},
        {room_info_with({{"version", R"({"major":0,"minor":6,"build":6,"class":"Version","major":1})"}}),
         "duplicate field `major`"},
        {"[1]", "invalid type: integer `1`, expected struct NetworkVersion"},
        {"[]", "invalid length 0, expected struct RoomInfo with 11 elements"},
        {"\"x\"", "invalid type: string \"x\", expected struct RoomInfo"},
    };
    // The body is added to the failure output because all rows share this one line; EXPECT lets
    // the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(error_text(read_room_info(json(c.body))), c.error) << c.body;
}

TEST(ProtocolRoom, ConnectionRefusedForms) {
    // `errors` may be left out in both the object and the array form, but an explicit null is not
    // the same as leaving it out and fails. In "[[],[]]" the first inner array is the error list
    // and the second is one element too many.
    const RoomErrorCase cases[] = {
        {"{}", "<ok>"},
        {R"({"errors":[]})", "<ok>"},
        {"[]", "<ok>"},
        {R"([["InvalidSlot"]])", "<ok>"},
        {R"({"errors":null})", "invalid type: null, expected a sequence"},
        {R"({"errors":[5]})", "invalid type: integer `5`, expected a string"},
        {R"({"errors":["InvalidSlot"],"errors":[]})", "duplicate field `errors`"},
        {R"([[],[]])", "invalid length 2, expected 1 element in sequence"},
        {"true", "invalid type: boolean `true`, expected struct ConnectionRefused"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_connection_refused(json(c.body))), c.error) << c.body;
    // Error names are kept as plain strings, so one the client does not know survives the read in
    // its original order.
    auto refused = read_connection_refused(json(R"({"errors":["InvalidSlot","SomethingNew"],"extra":1})"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errors, (std::vector<std::string>{"InvalidSlot", "SomethingNew"}));
}

// The slot_info text is pasted in unquoted, so it has to be a complete JSON value. The other
// members are fixed at values the tests rely on: a repeated missing location, a null slot_data and
// negative hint points.
std::string connected_with(const std::string& slot_info, const std::string& extra = "") {
    return R"({"team":0,"slot":1,"players":[],"missing_locations":[1,1],"checked_locations":[],"slot_data":null,"slot_info":)" +
           slot_info + R"(,"hint_points":-3)" + extra + "}";
}

TEST(ProtocolRoom, SlotInfoKeysAreDecimalSlotNumbers) {
    // Slot 1 is written as an object and slot 2 as an array; both forms are accepted within the
    // same map.
    auto slots = read_connected(json(connected_with(
        R"({"1":{"name":"A","game":"Kestrune","type":1,"group_members":[]},"2":["B","Other",1,[]]})")));
    ASSERT_TRUE(slots) << slots.error().to_string();
    ASSERT_EQ(slots->slot_info.size(), 2u);
    EXPECT_EQ(slots->slot_info.at(2).name, "B");
    // Locations are a list, not a set: the repeated 1 stays, unlike the repeated tag in RoomInfo.
    EXPECT_EQ(slots->missing_locations, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(slots->hint_points, -3);
    // A null slot_data counts as present and is kept as null; ConnectedMembers shows that leaving
    // the member out is an error.
    EXPECT_TRUE(slots->slot_data.is_null());

    // Three different JSON keys that all parse to slot 1, since a leading plus and leading zeros
    // are allowed. They fall on one entry, and the last one, "C", wins.
    auto same = read_connected(json(connected_with(
        R"({"+1":["A","G",0,[]],"0001":["B","G",0,[]],"1":["C","G",0,[]]})")));
    ASSERT_TRUE(same);
    ASSERT_EQ(same->slot_info.size(), 1u);
    EXPECT_EQ(same->slot_info.at(1).name, "C");

    // Keys have to fit an unsigned 32-bit number, so 4294967295 passes and 4294967296 does not.
    // Digits are judged from left to right: "99999999999x" overflows before the x is reached and
    // is reported as too large, not as an invalid digit. An empty key has its own message, while a
    // lone "+" is an invalid digit.
    const RoomErrorCase keys[] = {
        {"-1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"1.0", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {"1e3", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"4294967295", "<ok>"},
        {"4294967296", "number too large to fit in target type"},
        {"99999999999x", "number too large to fit in target type"},
        {"007", "<ok>"},
    };
    for (const auto& c : keys) {
        auto r = read_connected(json(connected_with("{\"" + c.body + R"(":["A","G",0,[]]})")));
        EXPECT_EQ(error_text(r), c.error) << c.body;
    }
}

TEST(ProtocolRoom, ConnectedMembers) {
    // The array form needs exactly eight elements, and the wording depends on the side missed:
    // seven names the struct, nine speaks of a sequence. 9223372036854775808 is one above the
    // largest signed 64-bit value.
    const RoomErrorCase cases[] = {
        {connected_with("{}"), "<ok>"},
        {connected_with("[]"), "invalid type: sequence, expected a map"},
        {connected_with(R"({"1":["A","G",3,[]]})"), "invalid value: 3, expected one of: 0, 1, 2"},
        {R"({"team":0,"slot":1,"players":[],"missing_locations":[],"checked_locations":[],"slot_info":{},"hint_points":0})",
         "missing field `slot_data`"},
        {R"({"team":0,"slot":1,"players":[],"missing_locations":[],"checked_locations":[],"slot_data":1,"slot_info":{},"hint_points":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"team":0,"slot":1,"players":[{"team":0}],"missing_locations":[],"checked_locations":[],"slot_data":1,"slot_info":{},"hint_points":0})",
         "missing field `slot`"},
        {R"([0,1,[],[],[],null,{}])", "invalid length 7, expected struct Connected with 8 elements"},
        {R"([0,1,[],[],[],null,{},0])", "<ok>"},
        {R"([0,1,[],[],[],null,{},0,0])", "invalid length 9, expected 8 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_connected(json(c.body))), c.error) << c.body;
}

TEST(ProtocolRoom, RoomUpdateMembersAreAllOptional) {
    auto empty = read_room_update(json("{}"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->tags || empty->permissions || empty->hint_cost || empty->location_check_points ||
                 empty->hint_points || empty->players || empty->checked_locations);
    // Null stands for an absent member here, but the array form still needs all seven places; the
    // table below shows six nulls failing.
    auto nulls = read_room_update(json("[null,null,null,null,null,null,null]"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->hint_points);
    auto full = read_room_update(json(
        R"({"hint_points":4,"checked_locations":[5,6],"players":[[0,1,"A","A"]],"tags":["x"],"hint_cost":3,"location_check_points":2,"permissions":[0,1,2]})"));
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->hint_points, 4);
    EXPECT_EQ(full->checked_locations, (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(full->players->at(0).name, "A");
    EXPECT_EQ(full->permissions->remaining, Permission{2});

    // A null still marks its field as seen, so a second `hint_points` is a duplicate even though
    // the first carried no value.
    const RoomErrorCase cases[] = {
        {R"({"hint_points":null})", "<ok>"},
        {R"({"hint_points":null,"hint_points":4})", "duplicate field `hint_points`"},
        {R"({"hint_points":"4"})", "invalid type: string \"4\", expected i64"},
        {R"({"hint_points":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"hint_cost":256})", "invalid value: integer `256`, expected u8"},
        {R"({"permissions":{"release":1,"collect":6}})", "missing field `remaining`"},
        {"[null,null,null,null,null,null]", "invalid length 6, expected struct RoomUpdate with 7 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_room_update(json(c.body))), c.error) << c.body;
}

// Positions count from zero and agree with the array forms above: `time` at 10 is the last of
// RoomInfo's 11 elements, and `slot_info` at 6 is where the eight-element Connected array holds
// its {}. Names match case-sensitively, so "Tags" has no position.
TEST(ProtocolRoom, FieldPositions) {
    EXPECT_EQ(room_info_field("version"), 0u);
    EXPECT_EQ(room_info_field("time"), 10u);
    EXPECT_EQ(connected_field("slot_info"), 6u);
    EXPECT_EQ(room_update_field("checked_locations"), 6u);
    EXPECT_EQ(room_update_field("Tags"), std::nullopt);
}

TEST(ProtocolRoom, RealisticConnectedFrameOfATwoPlayerRoom) {
    // The custom `json` delimiter is required: the alias "Tarn (Kestrune)" contains a parenthesis
    // followed by a quote, which would end a plain raw string early.
    const char* frame = R"json([
  {
    "cmd": "Connected",
    "team": 0,
    "slot": 1,
    "players": [
      {"team": 0, "slot": 1, "alias": "Tarn (Kestrune)", "name": "Tarn"},
      {"team": 0, "slot": 2, "alias": "Wren", "name": "Wren"}
    ],
    "missing_locations": [6900001, 6900002, 6900017],
    "checked_locations": [6900003],
    "slot_data": {
      "contract": 3,
      "options": {"death_link": 1, "goal": "capital", "scaling": {"tiers": [1, 2.5, 4]}},
      "regions": [{"name": "Ashen Vale", "lock": 6900100, "flags": []}],
      "seed": "73314"
    },
    "slot_info": {
      "1": {"name": "Tarn", "game": "Kestrune", "type": 1, "group_members": []},
      "2": {"name": "Wren", "game": "Other Game", "type": 1, "group_members": []}
    },
    "hint_points": 12
  },
  {"cmd": "ReceivedItems", "index": 0, "items": [{"item": 4200, "location": 77, "player": 2, "flags": 1}]}
]
)json";
    auto messages = read_server_message_list(frame);
    ASSERT_TRUE(messages) << messages.error().to_string();
    // A fatal assertion, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(messages->size(), 2u);
    // std::get throws when the variant holds another type, so this also checks that "cmd" selected
    // Connected. The reference points into `messages`, which has to outlive it.
    const auto& c = std::get<Connected>((*messages)[0]);
    EXPECT_EQ(c.slot, 1u);
    ASSERT_EQ(c.players.size(), 2u);
    EXPECT_EQ(c.players[1].name, intern("Wren"));
    EXPECT_EQ(c.slot_info.at(2).game, intern("Other Game"));
    EXPECT_EQ(c.slot_info.at(1).name, c.players[0].name);
    EXPECT_EQ(c.missing_locations.size(), 3u);
    EXPECT_EQ(c.slot_data.at("options").at("goal"), "capital");
    // as_double accepts only a value stored as a double, so the test picks 2.5; its neighbours 1
    // and 4 are written as integers. Nested slot data thus keeps its number kinds.
    EXPECT_EQ(c.slot_data.at("options").at("scaling").at("tiers").at(1).as_double(), 2.5);
    EXPECT_EQ(c.slot_data.at("contract").as_int64(), 3);
    EXPECT_EQ(std::get<ReceivedItems>((*messages)[1]).items.at(0).item, 4200);
}

}  // namespace protocol_room_test
