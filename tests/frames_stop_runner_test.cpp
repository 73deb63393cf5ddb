// The game stops presenting frames right after a long frame of the client (a hang, a loading
// screen) or quits: what that frame handed to the client's workers is still done. The headless
// runner plays the game with every client frame counting as a long one (--long-frames), whose
// wake-ups are left to the next frame's end; the game then runs no frame at all.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace frames_stop_runner_test {

namespace fs = std::filesystem;

// Tarn (slot 1) plays Kestrune; Wren (slot 2) finds Tarn's items. The seed maps the Herb to a
// goods item.
constexpr std::string_view kRoom = R"({
  "seed_name": "Stop Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824}}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";

constexpr std::string_view kSaveFile = "ty_save_Stop_Seed_Tarn.json";
// The bound character's cursor (save slot 0) as the save-state file holds it.
constexpr std::string_view kBoundCursor = R"("received_cursors":{"0":{)";

// The room, with the items Wren found for Tarn before Tarn connects.
std::unique_ptr<fixture::TestServer> serve(const std::vector<std::int64_t>& found) {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    auto started = fixture::TestServer::start({.room = std::move(*room)});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    std::vector<fixture::SentItem> sent;
    for (auto id : found) sent.push_back({id, 6001, 2, 0});
    if (!sent.empty()) (*started)->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
    return std::move(*started);
}

void write_config(const ks_test::ClientDir& dir, const fixture::TestServer& server) {
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           server.url("ws")));
}

ks_test::RunResult play(const ks_test::ClientDir& dir, const std::string& scenario) {
    dir.write("scenario.json", scenario);
    return ks_test::run_runner(dir, {"--long-frames", "--scenario", (dir.path() / "scenario.json").string()});
}

// A warning logged on the last frame before a hang is in the log file all the same: the lines
// before a hang are the ones a player sends with a report. The player picks up an item that
// stands for no location of this slot; after a quiet moment (the log's writer sleeps again), the
// frame that reports it says so, and no frame follows.
TEST(FramesStopRunner, AWarningOfTheLastFrameBeforeAHangReachesTheLogFile) {
    auto server = serve({});
    ks_test::ClientDir dir("frames-stop-warning");
    write_config(dir, *server);
    constexpr std::string_view kWarning = "check report: location 9999 is not a location of this slot";
    auto r = play(dir, fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "enter_world"}},
      {{"do": "wait_for", "log": "receive cursor bound"}},
      {{"do": "pick_up_check", "location": 9999}},
      {{"do": "sleep", "ms": 300}},
      {{"do": "stop_frames", "after_log": "{0}"}},
      {{"do": "wait_for_log_file", "text": "{0}", "seconds": 60}},
      {{"do": "quit"}}
    ])json",
                                   kWarning));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("runner: the game's frames stop after frame"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("runner: the log file shows"), std::string::npos) << r.out;
}

// A save-state write handed over on the last frame before a hang (the one that binds the
// character's receive cursor and writes it) lands, with no frame after it.
TEST(FramesStopRunner, ASaveWriteOfTheLastFrameBeforeAHangLands) {
    auto server = serve({7001});
    ks_test::ClientDir dir("frames-stop-save");
    write_config(dir, *server);
    auto r = play(dir, fmt::format(R"json([
      {{"do": "wait_for", "log": "player 'Tarn'"}},
      {{"do": "enter_world"}},
      {{"do": "stop_frames", "after_log": "receive cursor bound"}},
      {{"do": "wait_for_file", "file": "{}", "seconds": 60}},
      {{"do": "quit"}}
    ])json",
                                   kSaveFile));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("runner: the game's frames stop after frame"), std::string::npos) << r.out;
    EXPECT_NE(ks_test::slurp(dir.path() / kSaveFile).find(kBoundCursor), std::string::npos) << ks_test::slurp(dir.path() / kSaveFile);
}

// The game quits right after a long frame that handed a save-state write over (the cursor's
// binding), at once or half a second later, with no frame in between: the file is on the disk
// when the process has ended. The quit waits a second at most for the writes, so the client's
// folder is in memory where the system offers one: a disk kept busy by other processes is not
// what this shows.
TEST(FramesStopRunner, TheGamesQuitAfterALongFrameLeavesItsSaveWrite) {
    std::error_code ec;
    const fs::path memory = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    for (const int later_ms : {0, 500}) {
        SCOPED_TRACE(fmt::format("the game quits {} ms after the frame", later_ms));
        auto server = serve({7001});
        ks_test::ClientDir dir(fmt::format("frames-stop-quit-{}", later_ms), memory);
        write_config(dir, *server);
        auto r = play(dir, fmt::format(R"json([
          {{"do": "wait_for", "log": "player 'Tarn'"}},
          {{"do": "enter_world"}},
          {{"do": "stop_frames", "after_log": "receive cursor bound"}},
          {{"do": "sleep", "ms": {}}},
          {{"do": "quit"}}
        ])json",
                                       later_ms));
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_NE(r.out.find("runner: the game quits"), std::string::npos) << r.out;
        EXPECT_NE(ks_test::slurp(dir.path() / kSaveFile).find(kBoundCursor), std::string::npos) << r.log;
    }
}

}  // namespace frames_stop_runner_test
