// Region locks and respec in the headless runner, connected to the test server fixture: the player
// walks into a sealed area and is sent back, then asks for a respec and confirms the rebirth menu.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace region_runner_test {

constexpr std::string_view kRoom = R"({
  "seed_name": "Region Runner Seed",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001, "Fenmarch Lock": 7010},
                         "location_name_to_id": {"Chest": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "regionOpenFlags": {"Fenmarch Lock": 73100},
                   "areaLockFlags": [[30020, 30040, 73100]],
                   "regionGraces": {"Fenmarch Lock": [73110]}}}]
})";

TEST(RegionRunner, ASealedAreaSendsThePlayerBackAndARespecIsVerified) {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    ASSERT_TRUE(room.has_value()) << room.error();
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value()) << server.error();
    ks_test::ClientDir dir("region");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           (*server)->url("ws")));
    // Each step waits for what it needs, however slow the machine: the move for the region watch
    // to have read where the player stands with the seed's locks, the respec for the player to be
    // back from the kick and the character to have stood still for the two seconds of the game's
    // time the respec asks, the close for the menu to be open.
    dir.write("scenario.json", R"([
      {"do": "set_flag", "flag": 73000, "value": false},
      {"do": "set_flag", "flag": 76000, "value": false},
      {"do": "wait_for", "log": "Game system initialized."},
      {"do": "enter_world", "slot": 0},
      {"do": "wait_for", "log": "kick-watch: play_region 2147483648 -> 1002000"},
      {"do": "move", "region": 3002000, "map": "m60_42"},
      {"do": "wait_for", "log": "RegionLock: area 3002000 (Fenmarch Lock) LOCKED -> kick warp"},
      {"do": "wait_in_world"},
      {"do": "wait", "frames": 125},
      {"do": "respec"},
      {"do": "wait_for", "log": "respec: native menu observed open"},
      {"do": "respec_close", "attributes": [12, 10, 10, 8, 10, 10, 10, 10]},
      {"do": "wait_for", "log": "respec: Respec menu closed"}
    ])");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.log.find("RegionLock: area 3002000 (Fenmarch Lock) LOCKED -> kick warp to Hearthall (flag 76970 set)"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("[TYC] SEALED REGION: Fenmarch. Come back once you receive \"Fenmarch Lock\". Returning to "
                         "Hearthall Hold."),
              std::string::npos);
    EXPECT_NE(r.log.find("respec: native menu observed open"), std::string::npos);
    EXPECT_NE(r.log.find("respec: Respec menu closed; level and attribute total verified."), std::string::npos);
}

}  // namespace region_runner_test
