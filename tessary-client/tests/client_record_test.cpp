// The connected client record: how it is built from RoomInfo and Connected, the per-frame update
// with its rule for fatal errors, and the player and location lookups.

#include "client_test_support.hpp"

#include "ks_base/panic.hpp"

#include <gtest/gtest.h>

namespace client_record_test {

using namespace client_test;

// Replaces the first occurrence only. If `from` is missing, the test is marked as failed and the
// text comes back unchanged, so an edit that no longer matches the fixture cannot pass unnoticed.
std::string with(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Builds a client from the given messages and returns the error text. Success gives "<built>",
// which matches no error, so a room that is wrongly accepted shows up as a plain string mismatch.
std::string build_error(std::string_view connected, std::string_view room_info = kRoomInfo,
                        std::unordered_map<std::string, protocol::GameData> packages = both_packages()) {
    ks_base::FakeClock clock;
    auto built = client::build_connected_client(std::make_unique<ScriptedLink>(std::make_shared<Script>()),
                                                body_of<protocol::RoomInfo>(room_info),
                                                body_of<protocol::Connected>(connected), std::move(packages), clock);
    return built ? std::string("<built>") : error::to_string(built.error());
}

TEST(BuildConnectedClient, TakesTheRoomAndTheAnswer) {
    Connected c;
    const auto& cl = c.client;
    EXPECT_EQ(cl.seed_name, "Seed7");
    EXPECT_EQ(cl.team, 0u);
    EXPECT_EQ(cl.slot, 1u);
    EXPECT_EQ(cl.hint_points, 5);
    EXPECT_EQ(cl.location_check_points, 3u);
    EXPECT_EQ(cl.hint_cost, 10);
    EXPECT_EQ(cl.server_version, (client::Version{0, 6, 6}));
    EXPECT_EQ(cl.generator_version, (client::Version{0, 6, 5}));
    EXPECT_EQ(cl.tags, std::set<InternedText>{intern("AP")});
    EXPECT_EQ(*cl.slot_data, boost::json::value({{"k", 1}}));
    EXPECT_EQ(cl.own_game().name, "Kestrune");
    EXPECT_EQ(cl.games.size(), 2u);
    // The server's clock reads two seconds ahead of ours.
    EXPECT_EQ(cl.clock_offset, (util::SignedDuration{false, 2, 0}));

    // The table covers missing and checked locations together: 9001, 9002 and 9004 are missing and
    // 9003 is checked, which makes four.
    EXPECT_EQ(cl.location_checked.size(), 4u);
    EXPECT_FALSE(client::is_location_checked(cl, 9001));
    EXPECT_TRUE(client::is_location_checked(cl, 9003));
    EXPECT_EQ(cl.checked_locations, (std::unordered_set<std::int64_t>{9003}));
    std::set<std::int64_t> pending{9001, 9003, 9004};
    // Filters the caller's set in place: 9003 is dropped because it is checked, the other two
    // stay.
    client::retain_unchecked(cl, pending);
    EXPECT_EQ(pending, (std::set<std::int64_t>{9001, 9004}));

    auto own = client::player_by_team_slot_or_panic(cl);
    EXPECT_EQ(own->alias, "Tarn");
    EXPECT_EQ(own->game, "Kestrune");
    EXPECT_EQ((*client::slot_info(cl, 2))->game, "Lanternfall");
    // The two lookups fail differently. An unknown slot asked for by slot number is the caller's
    // mistake, while a failed lookup by team and slot is reported as a protocol violation by the
    // server.
    EXPECT_EQ(error::to_string(client::slot_info(cl, 9).error()), "this multiworld doesn't have a slot 9");
    EXPECT_EQ(error::to_string(client::player_by_team_slot(cl, 1, 1).error()),
              "Tessary server violated the expected protocol: missing player on slot 1, team 1");
}

TEST(BuildConnectedClient, ServerPlayersForTheTeamsThatAppear) {
    std::string connected =
        with(std::string(kConnected), R"({"team":0,"slot":2,"alias":"Wren","name":"Wren"})",
             R"({"team":2,"slot":2,"alias":"Wren","name":"Wren"},{"team":0,"slot":0,"alias":"Zero","name":"Zero"})");
    // Every listed player needs an entry in slot_info, so the added slot 0 gets one; without it
    // the build would fail before server players came into it.
    connected = with(connected, R"("slot_info":{)", R"("slot_info":{"0":{"name":"Zero","game":"Kestrune","type":1,"group_members":[]},)");
    Connected c(connected);
    for (std::uint32_t team : {0u, 2u}) {
        auto server = client::player_by_team_slot(c.client, team, 0);
        ASSERT_TRUE(server.has_value()) << team;
        EXPECT_EQ((*server)->alias, "Tessary");
        EXPECT_EQ((*server)->name, "Tessary");
        EXPECT_EQ((*server)->game, "Tessary");
        EXPECT_TRUE((*server)->group_members.empty());
    }
    // The Connected player at slot 0 was replaced by the server player; a team number between
    // the ones that appear is no team.
    EXPECT_FALSE(client::player_by_team_slot(c.client, 1, 0).has_value());
    EXPECT_FALSE(client::player_by_team_slot(c.client, 3, 0).has_value());
    // Tarn on team 0, Wren on team 2, and one server player for each of those two teams. "Zero" is
    // not counted because its place was taken.
    EXPECT_EQ(c.client.players.size(), 4u);
}

// The highest team number is the server's to choose; it costs one server player, not one for
// every number below it.
TEST(BuildConnectedClient, AHugeTeamNumberCostsOneServerPlayer) {
    const std::string k(kConnected);
    // Three edits move the client's own team and both players to 4294967295, the largest 32-bit
    // value. Adding one to it would wrap to 0, so code that counts up through the team numbers
    // would break here.
    Connected c(with(with(with(k, R"("team":0,"slot":1,"players")", R"("team":4294967295,"slot":1,"players")"),
                          R"({"team":0,"slot":1,"alias":"Tarn","name":"Tarn"})",
                          R"({"team":4294967295,"slot":1,"alias":"Tarn","name":"Tarn"})"),
                     R"({"team":0,"slot":2,"alias":"Wren","name":"Wren"})",
                     R"({"team":4294967295,"slot":2,"alias":"Wren","name":"Wren"})"));
    EXPECT_EQ(c.client.team, 4294967295u);
    // Two players plus one server player for the single team that appears. Team 0 has no players
    // here and so gets no server player either.
    EXPECT_EQ(c.client.players.size(), 3u);
    EXPECT_TRUE(client::player_by_team_slot(c.client, 4294967295u, 0).has_value());
    EXPECT_FALSE(client::player_by_team_slot(c.client, 0, 0).has_value());
    EXPECT_EQ(client::player_by_team_slot_or_panic(c.client)->alias, "Tarn");
}

TEST(BuildConnectedClient, GroupMembersShareTheirRecords) {
    // Turns slot 2 into a group with slot 1 as its member. Slot 1 comes first in the player list,
    // so its record already exists when the group is built.
    std::string connected = with(std::string(kConnected), R"("2":{"name":"Wren","game":"Lanternfall","type":1,"group_members":[]})",
                                 R"("2":{"name":"Wren","game":"Lanternfall","type":2,"group_members":[1]})");
    Connected c(connected);
    auto wren = *client::slot_info(c.client, 2);
    ASSERT_EQ(wren->group_members.size(), 1u);
    // The group holds the same record as the player table, not a separately built one.
    EXPECT_EQ(wren->group_members[0], client::player_by_team_slot_or_panic(c.client));
}

TEST(BuildConnectedClient, AMissingLocationAlsoListedAsCheckedEndsChecked) {
    // 9001 is still in the list of missing locations, so it now appears in both. Checked must win,
    // whichever list is read first.
    Connected c(with(std::string(kConnected), R"("checked_locations":[9003])", R"("checked_locations":[9003,9001])"));
    EXPECT_TRUE(client::is_location_checked(c.client, 9001));
}

TEST(BuildConnectedClient, RefusesAnInconsistentRoom) {
    const std::string k(kConnected);
    // The first cut takes the trailing comma along, so removing both entries leaves a valid empty
    // array and the failure comes from the build, not from parsing.
    std::string no_players = with(with(k, R"({"team":0,"slot":1,"alias":"Tarn","name":"Tarn"},)", ""),
                                  R"({"team":0,"slot":2,"alias":"Wren","name":"Wren"})", "");
    EXPECT_EQ(build_error(no_players),
              "Tessary server violated the expected protocol: Connected message includes no players");
    // Renaming the key from 2 to 3 leaves the listed player on slot 2 without slot information.
    EXPECT_EQ(build_error(with(k, R"("2":{"name":"Wren","game":"Lanternfall","type":1,"group_members":[]})",
                               R"("3":{"name":"Wren","game":"Lanternfall","type":1,"group_members":[]})")),
              "Tessary server violated the expected protocol: slot 2 is missing from Connected.slot_info");
    // A group member must come earlier in the player list.
    EXPECT_EQ(build_error(with(k, R"("1":{"name":"Tarn","game":"Kestrune","type":1,"group_members":[]})",
                               R"("1":{"name":"Tarn","game":"Kestrune","type":1,"group_members":[2]})")),
              "Tessary server violated the expected protocol: missing player on slot 2, team 0");
    // The client's own slot becomes 4, which no listed player has.
    EXPECT_EQ(build_error(with(k, R"("team":0,"slot":1,"players")", R"("team":0,"slot":4,"players")")),
              "Tessary server violated the expected protocol: missing player on slot 4, team 0");
    std::unordered_map<std::string, protocol::GameData> without_own{{"Lanternfall", lanternfall_data()}};
    // Neither a package nor a listing in the room's games.
    std::string room = with(std::string(kRoomInfo), R"("games":["Kestrune","Lanternfall"])", R"("games":["Lanternfall"])");
    // The own game must be missing from both places for this error. If the room lists it, a
    // missing package is tolerated, as the next test shows.
    EXPECT_EQ(build_error(k, room, std::move(without_own)),
              "Tessary server violated the expected protocol: no data package provided for Kestrune");
    // With a package at hand, location ids are checked against it, so the unknown 77 is refused.
    EXPECT_EQ(build_error(with(k, "[9001,9002,9004]", "[9001,9002,77]")),
              "Tessary server violated the expected protocol: location 77 is missing Kestrune's data package");
}

TEST(BuildConnectedClient, AGameListedWithoutPackageIsUnknownAndAcceptsAnyLocation) {
    ks_base::FakeClock clock;
    // Kestrune is listed by the room but only Lanternfall has a package. The missing locations
    // become 1, 2 and 3, ids that would be refused if the Kestrune package were present.
    auto built = client::build_connected_client(
        std::make_unique<ScriptedLink>(std::make_shared<Script>()), body_of<protocol::RoomInfo>(kRoomInfo),
        body_of<protocol::Connected>(with(std::string(kConnected), "[9001,9002,9004]", "[1,2,3]")),
        {{"Lanternfall", lanternfall_data()}}, clock);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(built->own_game().known());
    // Location 2 can be queried because it was in the missing list, even though no package
    // describes it.
    EXPECT_FALSE(client::is_location_checked(*built, 2));
}

TEST(ClientPlayers, MakePlayerCopiesOnlyForANewAlias) {
    Connected c;
    auto own = client::player_by_team_slot_or_panic(c.client);
    // Null means that nothing needs to change, so callers must test the result before using it.
    EXPECT_EQ(client::make_player(own, "Tarn"), nullptr);
    auto renamed = client::make_player(own, "Tarnished");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->alias, "Tarnished");
    // The renamed player is a separate record; the original is left alone because others may share
    // it.
    EXPECT_EQ(own->alias, "Tarn");
    EXPECT_EQ(renamed->name, own->name);
}

TEST(ClientLocations, AskingAboutALocationOfAnotherSlotIsABrokenContract) {
    Connected c;
    // 6001 belongs to the other slot's game. Asking about it panics instead of returning false, so
    // callers must pass only locations of their own slot.
    EXPECT_THROW(client::is_location_checked(c.client, 6001), ks_base::Panic);
}

// ---------------------------------------------------------------------------------------------
// update

TEST(ClientUpdate, ReadsTheWholeQueueAndKeepsOrder) {
    Connected c;
    // One frame holds two messages and the next holds one. The expected order runs through the
    // messages inside a frame and then on to the following frame.
    c.script->arrive(R"([{"cmd":"Print","text":"one"},{"cmd":"Print","text":"two"}])");
    c.script->arrive(R"([{"cmd":"RoomUpdate","hint_points":9}])");
    // The state takes over the client, so from here on it is reached through `st`. The script has
    // to be filled before this move.
    client::ClientState st(std::move(c.client));
    auto events = client_test::update_until(st, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(client::to_string(std::get<client::event::Print>(events[0]).text), "one");
    EXPECT_EQ(client::to_string(std::get<client::event::Print>(events[1]).text), "two");
    EXPECT_TRUE(std::holds_alternative<client::event::RoomUpdated>(events[2]));
    EXPECT_EQ(st.connected()->hint_points, 9);
    // With the queue drained, an update returns no events and does not repeat old ones.
    EXPECT_TRUE(client::update(st).empty());
}

TEST(ClientUpdate, OnlyTheLastEventDecidesADisconnect) {
    struct Case {
        // `stays_connected` follows from the last entry of `results` alone. An entry stands for
        // one frame, in order of arrival.
        std::string name;
        std::vector<std::optional<error::Error>> results;  // none: a Print
        bool stays_connected;
    };
    auto fatal = closed_error();
    error::Error harmless(error::ProtocolError(error::ProtocolError::ResponseWithoutRequest{"Retrieved"}));
    // The same fatal error appears in the first and last case with opposite outcomes: followed by
    // a print it is just another event, and only as the last event does it disconnect. The two
    // middle errors are not fatal, so they keep the connection even in last place.
    const Case cases[] = {
        {"closed connection last", {std::nullopt, fatal}, false},
        {"protocol error last", {harmless}, true},
        {"invalid packet last", {error::Error(error::InvalidPacket{"bad"})}, true},
        {"fatal error followed by a print", {fatal, std::nullopt}, true},
    };
    for (const auto& tc : cases) {
        Connected c;
        for (const auto& r : tc.results) {
            if (r) c.script->arrive_error(*r);
            else c.script->arrive(R"([{"cmd":"Print","text":"p"}])");
        }
        client::ClientState st(std::move(c.client));
        auto events = client_test::update_until(st, tc.results.size());
        ASSERT_EQ(events.size(), tc.results.size()) << tc.name;
        // connected() gives null once the state has switched to disconnected.
        EXPECT_EQ(st.connected() != nullptr, tc.stays_connected) << tc.name;
        if (!tc.stays_connected) {
            // The error itself moves into the disconnected state, and the last event carries the
            // Elsewhere marker in its place. A caller who wants the cause must read
            // disconnected().
            EXPECT_EQ(*st.disconnected(), fatal) << tc.name;
            EXPECT_EQ(std::get<client::event::Error>(events.back()).error, error::Error(error::Elsewhere{}));
            // Updating after the disconnect is allowed and yields nothing, so a frame loop may
            // keep calling it.
            EXPECT_TRUE(client::update(st).empty());
        }
    }
}

}  // namespace client_record_test
