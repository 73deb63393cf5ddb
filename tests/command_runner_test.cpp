// Console commands in the headless runner, connected to the test server fixture: lines submitted
// through the session as the overlay's command line does, answered in the connection log (the
// log file's "[TYC]" lines) against the simulated game's event flags.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace command_runner_test {

constexpr std::string_view kRoom = R"({
  "seed_name": "Command Seed",
  "games": {"Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {}}}]
})";

std::unique_ptr<fixture::TestServer> serve_sample_room() {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    auto started = fixture::TestServer::start({.room = std::move(*room)});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return std::move(*started);
}

TEST(CommandRunner, CommandsAreAnsweredInTheConnectionLogAndOthersGoToChat) {
    auto server = serve_sample_room();
    ks_test::ClientDir dir("commands");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           server->url("ws")));
    // The player types the commands once the client has started, as soon as the character stands
    // in the world: before the client's in-world hold is over, so the save holds no delivery
    // marker of the client's yet. The chat line goes once the client is connected.
    dir.write("scenario.json", R"([
      {"do": "wait_for", "log": "Game system initialized."},
      {"do": "enter_world", "slot": 0},
      {"do": "command", "text": "!setflag 42 1"},
      {"do": "command", "text": "  !flag   42  "},
      {"do": "command", "text": "!setflag 99001 1"},
      {"do": "command", "text": "!markerprobe set"},
      {"do": "command", "text": "!markerprobe clear"},
      {"do": "command", "text": "!markerprobe"},
      {"do": "command", "text": "!setflag 75000 1"},
      {"do": "command", "text": "!setflag 75001 1"},
      {"do": "command", "text": "!markerprobe set"},
      {"do": "command", "text": "!markerprobe clear"},
      {"do": "command", "text": "!markerprobe"},
      {"do": "wait_for", "log": "Tessary connection initialized successfully"},
      {"do": "command", "text": "!FLAG 42"},
      {"do": "wait_for", "log": "[TYS] Tarn: !FLAG 42", "seconds": 120}
    ])");
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto in_log = [&](std::string_view line) { return r.log.find(fmt::format("[TYC] {}\n", line)) != std::string::npos; };
    EXPECT_TRUE(in_log("setflag 42 true -> OK")) << r.log;
    EXPECT_TRUE(in_log("flag 42 = true"));
    EXPECT_TRUE(in_log("setflag 99001 true -> NOT READY"));
    // Set, then clear, on an unmarked save leaves the block clear.
    EXPECT_TRUE(in_log("markerprobe set every-3rd across 75000..75120: 120 written, 0 NOT READY"));
    EXPECT_TRUE(in_log("markerprobe clear: 75000..75120"));
    EXPECT_TRUE(in_log("markerprobe scan 75000..75120: 0/120 set | usage: !markerprobe set|verify|clear"));
    // A marked save: neither writes anything.
    EXPECT_TRUE(in_log("markerprobe set: REFUSED -- flag 75000 is set: 75000..75120 hold this save's delivery marker; "
                       "nothing written"));
    EXPECT_TRUE(in_log("markerprobe clear: REFUSED -- flag 75000 is set and 75001..75033 do not hold the probe's "
                       "pattern: 75000..75120 hold this save's delivery marker; nothing written"));
    EXPECT_TRUE(in_log("markerprobe scan 75000..75120: 2/120 set [75000, 75001] | usage: !markerprobe set|verify|clear"));
    // Not a command word: the line goes to the server as chat (the scenario ends once the server's
    // echo of it is in the log, so the Say was recorded before the runner quit).
    EXPECT_FALSE(in_log("flag 42 = false"));
    std::size_t says = 0;
    for (const auto& cmd : server->commands()) says += cmd == "Say";
    EXPECT_EQ(says, 1u);
}

// Long lines typed into the console as a player pastes them, on the game's render thread with the
// platform's usual 1 MiB stack: a line at the length limit is read as a command, longer ones are
// refused whole with their length, and none of them takes the game down.
TEST(CommandRunner, LongConsoleLinesAreReadOrRefusedAndTheGameRunsOn) {
    auto server = serve_sample_room();
    ks_test::ClientDir dir("long-lines");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           server->url("ws")));
    const auto warp_line = [](std::size_t bytes) { return "!warp " + std::string(bytes - 6, '9'); };
    boost::json::array steps{
        boost::json::object{{"do", "wait_for"}, {"text", "Tessary connection initialized successfully"}},
        boost::json::object{{"do", "click"}, {"window", "###ty-client-overlay"}, {"text", "Console"}},
    };
    for (const std::size_t bytes : {std::size_t{4096}, std::size_t{4097}, std::size_t{30006}}) {
        steps.push_back(boost::json::object{{"do", "type"}, {"text", warp_line(bytes)}});
        steps.push_back(boost::json::object{{"do", "key"}, {"key", "Enter"}});
    }
    steps.push_back(boost::json::object{
        {"do", "wait_for"}, {"log", "console: line too long (30006 bytes, limit 4096)"}, {"seconds", 120}});
    dir.write("scenario.json", boost::json::serialize(steps));
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto in_log = [&](std::string_view line) { return r.log.find(fmt::format("[TYC] {}\n", line)) != std::string::npos; };
    // The line at the limit reaches the warp command, which finds no grace id in it.
    EXPECT_TRUE(in_log("usage: !warp <grace entity id> (11102950 = Hearthall)")) << r.log;
    EXPECT_TRUE(in_log("console: line too long (4097 bytes, limit 4096)"));
    EXPECT_TRUE(in_log("console: line too long (30006 bytes, limit 4096)"));
    // A refused line goes nowhere else, not even to the server as chat.
    for (const auto& cmd : server->commands()) EXPECT_NE(cmd, "Say");
}

}  // namespace command_runner_test
