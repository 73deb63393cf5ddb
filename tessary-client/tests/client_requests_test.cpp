// Client requests: what each one sends, how locations are checked first, and what changes in
// the client when it succeeds or fails.

#include "client_test_support.hpp"

#include <gtest/gtest.h>

namespace client_requests_test {

using namespace client_test;

// The ids go on the wire as given, with 9001 twice, while the points do not follow the length of
// the list. The balance starts at 5, as the next test shows, and ends at 8 for the whole call.
TEST(MarkChecked, SendsThenMarksAndEarnsPointsOncePerNewLocation) {
    Connected c;
    std::vector<std::int64_t> ids{9001, 9001, 9003};
    ASSERT_TRUE(client::mark_checked(c.client, ids).has_value());
    EXPECT_EQ(c.script->sent, std::vector<std::string>{R"({"cmd":"LocationChecks","locations":[9001,9001,9003]})"});
    EXPECT_TRUE(client::is_location_checked(c.client, 9001));
    EXPECT_EQ(c.client.hint_points, 5 + 3);
    // A local check does not land in checked_locations, even though is_location_checked already
    // answers true. Code that wants to know whether a location is done has to ask the function
    // rather than read this set.
    EXPECT_FALSE(c.client.checked_locations.contains(9001));
}

// The call is all or nothing. 9001 is valid and comes first, yet the foreign id 6001 at the end
// stops the request before a message is sent.
TEST(MarkChecked, NothingChangesWhenAnIdIsInvalidOrTheSendFails) {
    Connected c;
    std::vector<std::int64_t> bad{9001, 9002, 6001};
    auto r = client::mark_checked(c.client, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error::to_string(r.error()), "Kestrune doesn't have a location with ID 6001");
    EXPECT_TRUE(c.script->sent.empty());

    // The scripted failure stays in force until it is reset. The ids are valid this time, so the
    // error comes from the send itself, and marking or paying out before a successful send would
    // show up below.
    c.script->send_failure = closed_error();
    std::vector<std::int64_t> good{9001};
    EXPECT_EQ(client::mark_checked(c.client, good).error(), closed_error());
    EXPECT_FALSE(client::is_location_checked(c.client, 9001));
    EXPECT_EQ(c.client.hint_points, 5);
}

TEST(MarkChecked, HintPointsStopAtTheTopOfTheirRange) {
    Connected c;
    // One below the maximum, so adding more than a single point in plain 64-bit arithmetic would
    // overflow. The balance has to stop at the maximum instead of wrapping to a negative number.
    c.client.hint_points = std::numeric_limits<std::int64_t>::max() - 1;
    std::vector<std::int64_t> ids{9001};
    ASSERT_TRUE(client::mark_checked(c.client, ids).has_value());
    EXPECT_EQ(c.client.hint_points, std::numeric_limits<std::int64_t>::max());
}

// Failures are not returned directly: the caller gets a receiver in either case. The error must
// already be waiting in it when scout_locations returns, since try_recv is called with no client
// update in between.
TEST(ScoutLocations, FailuresArriveThroughTheReceiver) {
    Connected c;
    auto invalid = client::scout_locations(c.client, {6001}, protocol::CreateAsHint::No);
    EXPECT_EQ(error::to_string(invalid.try_recv()->error()), "Kestrune doesn't have a location with ID 6001");
    c.script->send_failure = closed_error();
    auto failed = client::scout_locations(c.client, {9001}, protocol::CreateAsHint::No);
    EXPECT_EQ(failed.try_recv()->error(), closed_error());
    // Neither failure may leave an entry behind, because no request went out and so no reply will
    // come to settle it.
    EXPECT_TRUE(c.client.pending_scouts.empty());
    EXPECT_TRUE(c.script->sent.empty());

    c.script->send_failure.reset();
    auto ok = client::scout_locations(c.client, {9001, 9002}, protocol::CreateAsHint::No);
    EXPECT_EQ(c.script->sent, std::vector<std::string>{R"({"cmd":"LocationScouts","locations":[9001,9002],"create_as_hint":0})"});
    EXPECT_EQ(c.client.pending_scouts.size(), 1u);
}

// The location is checked against the game of the targeted slot, not the client's own. So 6001
// passes for slot 2 and 9001 is refused there, although 9001 is a valid location of slot 1. An
// empty target means the own slot with status 0.
TEST(CreateHints, TargetsASlotAndChecksItsGame) {
    Connected c;
    std::vector<std::int64_t> own{9002};
    ASSERT_TRUE(client::create_hints(c.client, own).has_value());
    ASSERT_TRUE(client::create_hints_for(c.client, 9004, {}).has_value());
    ASSERT_TRUE(client::create_hints_for(c.client, 6001, {2, 1}).has_value());
    EXPECT_EQ(c.script->sent, (std::vector<std::string>{
                                  R"({"cmd":"CreateHints","locations":[9002],"player":1,"status":0})",
                                  R"({"cmd":"CreateHints","locations":[9004],"player":1,"status":0})",
                                  R"({"cmd":"CreateHints","locations":[6001],"player":2,"status":1})"}));

    EXPECT_EQ(error::to_string(client::create_hints_for(c.client, 9001, {2, 0}).error()),
              "Lanternfall doesn't have a location with ID 9001");
    // Without slot 8 there is no game to check 9001 against, so the error names the slot and not
    // the location.
    EXPECT_EQ(error::to_string(client::create_hints_for(c.client, 9001, {8, 0}).error()),
              "this multiworld doesn't have a slot 8");
    EXPECT_EQ(c.script->sent.size(), 3u);
}

TEST(CreateHints, UnknownAndMissingGames) {
    // Wren's game is listed by the room but has no package: any location is accepted.
    {
        Connected c(kConnected, kRoomInfo, {{"Kestrune", kestrune_data()}});
        EXPECT_TRUE(client::create_hints_for(c.client, 123456, {2, 0}).has_value());
    }
    // Wren's game is not in the room at all: an error, not a stop.
    {
        std::string connected(kConnected);
        // The 20 is the length of the searched text, quotes and colon included. If the shared
        // Connected message is reworded so that find fails, replace throws out_of_range and the
        // test ends there.
        connected.replace(connected.find("\"game\":\"Lanternfall\""), 20, "\"game\":\"Mystery\"");
        Connected c(connected);
        auto r = client::create_hints_for(c.client, 1, {2, 0});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(error::to_string(r.error()),
                  "Tessary server violated the expected protocol: no data package provided for Mystery");
        EXPECT_TRUE(c.script->sent.empty());
    }
}

// A tag update leaves items_handling null, and an empty set is still sent as an empty list. That
// is how tags are cleared.
TEST(GetKeysAndTags, SendOneMessageEach) {
    Connected c;
    auto rx = client::get_keys(c.client, "ks_lockhints_1");
    ASSERT_TRUE(client::update_tags(c.client, {intern("DeathLink"), intern("TrapLink")}).has_value());
    ASSERT_TRUE(client::update_tags(c.client, {}).has_value());
    EXPECT_EQ(c.script->sent, (std::vector<std::string>{
                                  R"({"cmd":"Get","keys":["ks_lockhints_1"]})",
                                  R"({"cmd":"ConnectUpdate","items_handling":null,"tags":["DeathLink","TrapLink"]})",
                                  R"({"cmd":"ConnectUpdate","items_handling":null,"tags":[]})"}));
    // Three messages went out but one entry is pending: the tag updates do not register a wait for
    // a reply.
    EXPECT_EQ(c.client.pending_gets.size(), 1u);
    c.script->send_failure = closed_error();
    EXPECT_EQ(client::get_keys(c.client, "k").try_recv()->error(), closed_error());
}

TEST(SendDeathLink, FillsTheMissingFields) {
    Connected c;
    client::DeathLinkRequest mine;
    client::event_replace_text(mine, "fell into lava");
    // The third argument supplies the time when the request has none. The absent tags become
    // DeathLink, the source becomes the own player, and slots are left out of the message
    // altogether.
    ASSERT_TRUE(client::send_death_link(c.client, mine, util::SystemTime{std::chrono::seconds{1700000010}}).has_value());

    client::DeathLinkRequest relayed;
    relayed.source = "Wren";
    relayed.tags = std::set<std::string>{"DeathLink", "Extra"};
    relayed.slots = std::set<std::uint32_t>{2};
    // A request that carries its own time needs no third argument, and that time is shifted too:
    // 1700000000 goes out as 1700000002.
    relayed.time = util::SystemTime{std::chrono::seconds{1700000000}};
    ASSERT_TRUE(client::send_death_link(c.client, relayed).has_value());

    // Local times move to the server's clock, two seconds ahead.
    EXPECT_EQ(c.script->sent,
              (std::vector<std::string>{
                  R"({"cmd":"Bounce","tags":["DeathLink"],"data":{"time":1700000012.0,"cause":"fell into lava","source":"Tarn"}})",
                  R"({"cmd":"Bounce","slots":[2],"tags":["DeathLink","Extra"],"data":{"time":1700000002.0,"cause":null,"source":"Wren"}})"}));
}

// A room whose clock reads far in the future (its RoomInfo time close to the end of the clock's
// range): the DeathLink goes out with the local time, unshifted, instead of breaking the session.
TEST(SendDeathLink, AnOffsetBeyondTheClocksRangeLeavesTheTimeUnshifted) {
    std::string room_info(kRoomInfo);
    // The 12 is the length of the replaced number. With the local clock at 1700000000 the offset
    // becomes 7523372035 seconds, and adding it to 1700000010 gives 9223372045, past the roughly
    // 9223372036 seconds that 64-bit nanoseconds can hold.
    room_info.replace(room_info.find("1700000002.0"), 12, "9223372035");
    Connected c(kConnected, room_info);
    client::DeathLinkRequest mine;
    const util::SystemTime now{std::chrono::seconds{1700000010}};
    ASSERT_TRUE(client::send_death_link(c.client, mine, now).has_value());
    ASSERT_EQ(c.script->sent.size(), 1u);
    EXPECT_EQ(c.script->sent[0],
              R"({"cmd":"Bounce","tags":["DeathLink"],"data":{"time":1700000010.0,"cause":null,"source":"Tarn"}})");
}

// The built-in game is compared by address, so the lookup must hand out the one shared object and
// not a copy. An unknown name gives a null pointer, which callers have to check before use.
TEST(GameDataByName, RoomGamesThenTheBuiltInGame) {
    Connected c;
    EXPECT_EQ(client::game_data_by_name(c.client, intern("Lanternfall"))->name, "Lanternfall");
    EXPECT_EQ(client::game_data_by_name(c.client, intern("Tessary")), &data::game::builtin_game_data());
    EXPECT_EQ(client::game_data_by_name(c.client, intern("Nowhere")), nullptr);
}

}  // namespace client_requests_test
