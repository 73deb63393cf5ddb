// Bounces both ways, and the DeathLink data that rides in them.

#include "protocol_test_support.hpp"

#include "tessary_rs/protocol/bounce.hpp"
#include "tessary_rs/protocol/client_message.hpp"
#include "tessary_rs/protocol/server_message.hpp"
#include "tessary_rs/protocol/writer.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace protocol_bounce_test {

using namespace tessary_rs::protocol;
using protocol_test::error_text;
using protocol_test::json;
using std::chrono::seconds;
using tessary_rs::util::SystemTime;

// Whole seconds from the clock's epoch; negative values lie before it.
SystemTime at(std::int64_t secs) { return SystemTime(seconds(secs)); }

TEST(ProtocolBounce, DeathLinkTaggedBouncesCarryDeathLinkData) {
    // All four bodies must give this one value. The times 10, 10.4 and 9.5 round to 10 seconds, a
    // null cause equals a missing one, and the unknown member "amnesty" is passed over. In the
    // last body the bounce itself is an array, with the tags third and the data fourth.
    const DeathLink expected{at(10), std::nullopt, "P1"};
    for (const char* body : {
             R"({"tags": ["DeathLink"], "data": {"time": 10, "source": "P1"}})",
             R"({"tags": ["DeathLink"], "data": [10, null, "P1"]})",
             R"({"tags": ["DeathLink"], "data": {"time": 10.4, "source": "P1", "amnesty": 3, "cause": null}})",
             R"([null, null, ["DeathLink", "DeathLink"], {"time": 9.5, "source": "P1"}])",
         }) {
        auto b = read_bounced(json(body));
        ASSERT_TRUE(b) << body << ": " << b.error().to_string();
        // Checked before std::get, which throws if the data holds the other form.
        ASSERT_TRUE(b->is_death_link()) << body;
        EXPECT_EQ(std::get<DeathLink>(b->data), expected) << body;
        // The body that names the tag twice also ends with one, since the tags are a set.
        EXPECT_EQ(b->tags, std::set<std::string>{"DeathLink"});
    }
    // A half rounds away from zero: -0.5 becomes -1, as 9.5 becomes 10 above.
    auto with_cause = read_bounced(json(R"({"tags": ["DeathLink"], "data": {"time": -0.5, "cause": "fell", "source": "P2"}})"));
    ASSERT_TRUE(with_cause);
    EXPECT_EQ(std::get<DeathLink>(with_cause->data), (DeathLink{at(-1), "fell", "P2"}));
}

TEST(ProtocolBounce, FailuresOfBodyAndDeathLinkData) {
    // An array has to hold exactly three elements, and too many is worded differently from too
    // few. In an object the cause may be missing, but time and source may not. Missing data fails
    // just as null data does.
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"tags": ["DeathLink"], "data": [10, "fell", "P1", 1]})", "invalid length 4, expected fewer elements in array"},
        {R"({"tags": ["DeathLink"], "data": [10, "fell"]})", "invalid length 2, expected struct DeathLink with 3 elements"},
        {R"({"tags": ["DeathLink"], "data": []})", "invalid length 0, expected struct DeathLink with 3 elements"},
        {R"({"tags": ["DeathLink"]})", "invalid type: null, expected struct DeathLink"},
        {R"({"tags": ["DeathLink"], "data": null})", "invalid type: null, expected struct DeathLink"},
        {R"({"tags": ["DeathLink"], "data": "x"})", "invalid type: string \"x\", expected struct DeathLink"},
        {R"({"tags": ["DeathLink"], "data": {"time": 1, "cause": 5, "source": "P"}})", "invalid type: integer `5`, expected a string"},
        {R"({"tags": ["DeathLink"], "data": {"source": "P"}})", "missing field `time`"},
        {R"({"tags": ["DeathLink"], "data": {"time": 1}})", "missing field `source`"},
        {R"({"tags": ["DeathLink"], "data": {"time": "1", "source": "P"}})", "invalid type: string \"1\", expected f64"},
        {R"({"tags": ["DeathLink"], "data": {"time": 1e30, "source": "P"}})", "overflow when converting float to duration"},
        // Keys are taken in ascending order: "cause" sorts before "time".
        {R"({"tags": ["DeathLink"], "data": {"time": "x", "cause": 1, "source": 2}})", "invalid type: integer `1`, expected a string"},
        {R"({"slots": [2, -1]})", "invalid value: integer `-1`, expected u32"},
        {R"({"tags": "DeathLink"})", "invalid type: string \"DeathLink\", expected a sequence"},
        {R"({"tags": [], "tags": []})", "duplicate field `tags`"},
        {"[null, null, null]", "invalid length 3, expected struct InternalBounced with 4 elements"},
        {"5", "invalid type: integer `5`, expected struct InternalBounced"},
    };
    // The whole message is compared, so a change in wording breaks a case even if the same body is
    // still refused.
    for (const auto& c : cases) EXPECT_EQ(error_text(read_bounced(json(c.body))), c.error) << c.body;
}

TEST(ProtocolBounce, OnlyTheTagsDecideTheForm) {
    // The data would pass as a DeathLink, but without that tag it stays a free JSON value.
    auto trap = read_bounced(json(R"({"tags": ["TrapLink"], "games": ["G"], "slots": [2, 2, 5], "data": {"time": 10, "source": "P1"}})"));
    ASSERT_TRUE(trap);
    EXPECT_FALSE(trap->is_death_link());
    EXPECT_EQ(std::get<0>(trap->data), boost::json::parse(R"({"time": 10, "source": "P1"})"));
    // The repeated 2 in [2, 2, 5] falls together in the set.
    EXPECT_EQ(trap->slots, (std::set<std::uint32_t>{2, 5}));
    EXPECT_EQ(trap->games, std::set<std::string>{"G"});

    auto empty = read_bounced(json("{}"));
    ASSERT_TRUE(empty);
    // Absent lists are empty optionals, which differ from lists that are present without elements,
    // as the tags further down show.
    EXPECT_FALSE(empty->games || empty->slots || empty->tags);
    EXPECT_EQ(std::get<0>(empty->data), std::nullopt);
    auto null_data = read_bounced(json(R"({"data": null, "tags": []})"));
    ASSERT_TRUE(null_data);
    // A null given for data reads the same as no data at all.
    EXPECT_EQ(std::get<0>(null_data->data), std::nullopt);
    EXPECT_EQ(null_data->tags, std::set<std::string>{});
    // Field names are matched by exact case, so "Slots" is unknown.
    EXPECT_EQ(bounced_field("slots"), 1u);
    EXPECT_EQ(bounced_field("Slots"), std::nullopt);
}

std::string written(const Bounce& b) {
    std::string out;
    write_bounce(b, out);
    return out;
}

TEST(ProtocolBounce, WritingBounces) {
    using Tags = std::set<std::string>;
    // The half second makes the rounding visible in the output: 1700000000.5 is written as
    // 1700000001.0.
    const DeathLink death{at(1700000000) + std::chrono::milliseconds(500), std::nullopt, "P1"};
    const char* death_json = R"({"time":1700000001.0,"cause":null,"source":"P1"})";
    // The tag comes from the kind of data: the bounce has no tags, yet "DeathLink" is written.
    EXPECT_EQ(written(Bounce{std::nullopt, std::nullopt, std::nullopt, death}),
              std::string(R"({"cmd":"Bounce","tags":["DeathLink"],"data":)") + death_json + "}");
    // A tag that is already there is not written twice.
    EXPECT_EQ(written(Bounce{std::nullopt, std::nullopt, Tags{"DeathLink"}, death}),
              std::string(R"({"cmd":"Bounce","tags":["DeathLink"],"data":)") + death_json + "}");
    // Other tags stay beside the added one, and slots given as 3, 1 go out in the set's order as
    // 1, 3.
    EXPECT_EQ(written(Bounce{Tags{"Kestrune"}, std::set<std::uint32_t>{3, 1}, Tags{"Extra"}, death}),
              std::string(R"({"cmd":"Bounce","games":["Kestrune"],"slots":[1,3],"tags":["DeathLink","Extra"],"data":)") +
                  death_json + "}");
    // Absent games, slots and tags are left out, while absent data is still written as null.
    EXPECT_EQ(written(Bounce{}), R"({"cmd":"Bounce","data":null})");
    // The keys of a free value are written in sorted order, not in the order given.
    EXPECT_EQ(written(Bounce{std::nullopt, std::nullopt, Tags{"TrapLink"}, boost::json::parse(R"({"b":1,"a":"x"})")}),
              R"({"cmd":"Bounce","tags":["TrapLink"],"data":{"a":"x","b":1}})");
}

TEST(ProtocolBounce, PointsInTimeAreWrittenAsRoundedSeconds) {
    using std::chrono::milliseconds;
    // Halves go away from zero on both sides: 10.5 gives 11.0 and -10.5 gives -11.0. Adding a half
    // and taking the floor would give -10.0 for the latter. The ".0" stays, so the value is
    // written as a float.
    const struct {
        SystemTime t;
        const char* text;
    } cases[] = {
        {at(0), "0.0"},
        {at(10) + milliseconds(499), "10.0"},
        {at(10) + milliseconds(500), "11.0"},
        {at(-10) - milliseconds(500), "-11.0"},
        {at(-10) - milliseconds(499), "-10.0"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_time_seconds(out, c.t);
        EXPECT_EQ(out, c.text);
    }
}

TEST(ProtocolBounce, DeathLinkReadFromAFrameWritesBackTheSame) {
    auto frame = read_server_message_list(
        R"([{"cmd":"Bounced","tags":["DeathLink"],"slots":[4],"data":{"time":1700000000.25,"cause":"P1 fell.","source":"P1"}}])");
    ASSERT_TRUE(frame) << frame.error().to_string();
    // A reference into frame, which has to live until the last comparison.
    const auto& bounced = std::get<Bounced>((*frame)[0]);
    Bounce back{bounced.games, bounced.slots, bounced.tags, bounced.data};
    // The time arrived as 1700000000.25 and goes out as 1700000000.0, so what stays the same is
    // the value read and not the text.
    EXPECT_EQ(written(back),
              R"({"cmd":"Bounce","slots":[4],"tags":["DeathLink"],"data":{"time":1700000000.0,"cause":"P1 fell.","source":"P1"}})");
    auto again = read_server_message_list("[" + written(back) + "]");
    ASSERT_FALSE(again);  // "Bounce" is the client's kind, not a server message
    std::string as_server = written(back);
    // The first "Bounce" in the text is the value of "cmd", which is written before everything
    // else, so the replacement cannot touch the data.
    as_server.replace(as_server.find("Bounce"), 6, "Bounced");
    auto reread = read_server_message_list("[" + as_server + "]");
    ASSERT_TRUE(reread) << reread.error().to_string();
    EXPECT_EQ(std::get<Bounced>((*reread)[0]), bounced);
}

}  // namespace protocol_bounce_test
