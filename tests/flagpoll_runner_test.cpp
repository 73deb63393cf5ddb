// Checks found by event flags in the headless runner, connected to the test server fixture: what
// the player does in the first moments in the world is reported like anything later.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <string>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace flag_poll_runner_test {

// Tarn's location 9001 is a chest guarded by event flag 1040.
constexpr std::string_view kRoom = R"({
  "seed_name": "Chest Seed",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune",
     "locations": {"9001": {"item": 7001, "player": 1, "flags": 0}},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073742824}, "locationFlags": {"9001": 1040}}}]
})";

// The client connects at the title menu; the player loads the character and opens the chest on
// the second frame in the world, long before the client's first tick there. The chest's check is
// reported once, and the flags already set when the world loaded are the baseline's: once the
// server has confirmed it, the game plays on a while in which a second report would be sent.
TEST(FlagPollRunner, AChestOpenedOnTheFirstFramesInTheWorldIsReportedOnce) {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    ASSERT_TRUE(room.has_value()) << room.error();
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value()) << server.error();
    ks_test::ClientDir dir("chest-first-frames");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           (*server)->url("ws")));
    dir.write("scenario.json", R"json([
      {"do": "wait_for", "log": "save persistence armed"},
      {"do": "enter_world", "slot": 0},
      {"do": "wait", "frames": 2},
      {"do": "set_flag", "flag": 1040},
      {"do": "wait_for", "log": "flag-poll: 1 new check(s)", "seconds": 40},
      {"do": "wait_checked", "locations": [9001]},
      {"do": "wait", "frames": 120}
    ])json");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.count("flag-poll baseline: 0 guarding flags already set on connect (excluded)"), 1u) << r.out;
    std::size_t checks = 0;
    (*server)->inspect_room([&](const fixture::Room& room_state) { checks = room_state.checked_locations(1).size(); });
    EXPECT_EQ(checks, 1u);
    std::size_t reports = 0;
    for (const auto& cmd : (*server)->commands()) reports += cmd == "LocationChecks";
    EXPECT_EQ(reports, 1u);
}

}  // namespace flag_poll_runner_test
