// The client's own files as the client starts and plays: the save-state file of a seed whose name
// is too long for a file name, a folder where the save-state file should be, the reconcile
// store's place while no save-state file is in use, and the permissions of a save backup.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace client_files_runner_test {

namespace fs = std::filesystem;

// Tarn (slot 1) plays Kestrune and has a Herb waiting from the start; Wren (slot 2) finds Tarn's
// items at location 6001.
constexpr std::string_view kRoom = R"({
  "seed_name": "",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Shard": 7002}, "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825}},
     "start_items": [{"item": 7001, "location": 6001, "player": 2}]},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";
constexpr std::string_view kHerb = "0x40000fa0";
constexpr std::string_view kShard = "0x40000fa1";

std::unique_ptr<fixture::TestServer> serve(const std::string& seed_name) {
    auto text = boost::json::parse(kRoom).as_object();
    text["seed_name"] = seed_name;
    auto room = fixture::parse_room(text);
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    auto started = fixture::TestServer::start({.room = std::move(*room)});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    return std::move(*started);
}

void configure(const ks_test::ClientDir& dir, const fixture::TestServer& server) {
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           server.url("ws")));
}

// The quantity of `item` the runner's closing summary says the character holds (0 when none).
unsigned held(const ks_test::RunResult& r, std::string_view item) {
    std::smatch m;
    const std::regex line(fmt::format(R"(runner: inventory {} x(\d+))", item));
    return std::regex_search(r.out, m, line) ? static_cast<unsigned>(std::stoul(m[1].str())) : 0u;
}

// Every path the log says save persistence was armed at, in order.
std::vector<fs::path> armed_paths(const std::string& log) {
    std::vector<fs::path> paths;
    const std::regex line(R"(save persistence armed at (\S+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        paths.emplace_back((*it)[1].str());
    }
    return paths;
}

// The older delivery path grants (the reconciler owns nothing): what it grants follows the
// save-state file's cursor alone.
const ks_test::RunnerProcess kOlderPath{.env = {"RECONCILE_APPLY=none", "RECONCILE_DRYRUN"}};
const ks_test::RunnerProcess kDefaultPath{.env = {"RECONCILE_APPLY", "RECONCILE_DRYRUN"}};

// A seed name far longer than a file name may be: the save-state file gets a name that fits, the
// same one in the next session, which resumes from it instead of granting again.
TEST(ClientFilesRunner, ASeedNameTooLongForAFileNameStillKeepsItsSaveStateAcrossSessions) {
    std::string seed;
    while (seed.size() < 300) seed += "Night of the Long Seed ";
    auto server = serve(seed);
    ks_test::ClientDir dir("long-seed");
    configure(dir, *server);
    // Before the game quits, the client's writes are on the disk; after the bind, the game plays on
    // ten seconds, long enough for a grant made again to show.
    dir.write("scenario.json", fmt::format(R"([
      {{"do": "wait_for", "log": "Game system initialized."}},
      {{"do": "enter_world", "slot": 0}},
      {{"do": "wait_held", "items": {{"{}": 1}}, "seconds": 120}},
      {{"do": "wait_saved"}},
      {{"do": "save_game"}},
      {{"do": "restart"}},
      {{"do": "wait_for", "log": "Game system initialized."}},
      {{"do": "enter_world", "slot": 0}},
      {{"do": "wait_for", "log": "receive cursor bound", "seconds": 120}},
      {{"do": "wait", "frames": 600}}
    ])", kHerb));
    auto r = ks_test::run_runner(
        dir, {"--scenario", (dir.path() / "scenario.json").string(), "--game-save", (dir.path() / "game.sav").string()},
        kOlderPath);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto armed = armed_paths(r.log);
    ASSERT_EQ(armed.size(), 2u) << r.log;
    EXPECT_EQ(armed[0], armed[1]);
    EXPECT_EQ(armed[0].parent_path(), dir.path());
    const std::string name = armed[0].filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("ty_save_Night") && name.ends_with("_Tarn.json")) << name;
    EXPECT_TRUE(fs::is_regular_file(armed[0]));
    EXPECT_EQ(r.log.find("save persistence OFF"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("(same character resume)"), std::string::npos) << r.log;
    EXPECT_EQ(held(r, kHerb), 1u) << r.out;
}

// A folder where the save-state file should be is a file that cannot be read: persistence is off
// with its message, the folder is left as it is, and nothing is granted on a cursor made up in
// its place: neither what was granted before nor what arrived since.
TEST(ClientFilesRunner, AFolderInPlaceOfTheSaveStateFileGrantsNothingAndIsLeftAlone) {
    auto server = serve("Folder Seed");
    ks_test::ClientDir dir("save-folder");
    configure(dir, *server);
    const std::vector<std::string> game_save{"--game-save", (dir.path() / "game.sav").string()};
    dir.write("first.json", fmt::format(R"([
      {{"do": "wait_for", "log": "Game system initialized."}},
      {{"do": "enter_world", "slot": 0}},
      {{"do": "wait_held", "items": {{"{}": 1}}, "seconds": 120}},
      {{"do": "wait_saved"}},
      {{"do": "save_game"}}
    ])", kHerb));
    std::vector<std::string> args{"--scenario", (dir.path() / "first.json").string()};
    args.insert(args.end(), game_save.begin(), game_save.end());
    auto first = ks_test::run_runner(dir, args, kOlderPath);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(held(first, kHerb), 1u) << first.out;

    const fs::path save_file = dir.path() / "ty_save_Folder_Seed_Tarn.json";
    ASSERT_TRUE(fs::is_regular_file(save_file));
    fs::remove(save_file);
    fs::create_directory(save_file);
    dir.write("ty_save_Folder_Seed_Tarn.json/kept.txt", "something of the player's");
    // Another player finds Tarn's Shard while the game is closed.
    server->with_room([](fixture::Room& room) { return room.give_items(1, {{7002, 6001, 2, 0}}); });

    // Once persistence is off, the game plays on fifteen seconds, long enough for a grant made on a
    // cursor made up in the file's place to show.
    dir.write("second.json", R"([
      {"do": "wait_for", "log": "Game system initialized."},
      {"do": "enter_world", "slot": 0},
      {"do": "wait_for", "log": "save persistence OFF for this session", "seconds": 120},
      {"do": "wait", "frames": 900}
    ])");
    args = {"--scenario", (dir.path() / "second.json").string()};
    args.insert(args.end(), game_save.begin(), game_save.end());
    auto second = ks_test::run_runner(dir, args, kOlderPath);
    ASSERT_EQ(second.status, 0) << second.err << second.out;
    const std::string warning =
        fmt::format("save file {} cannot be read ({}) -- save persistence OFF for this session, the file is left as "
                    "it is and received items wait for a session that can read it",
                    save_file.string(), std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_NE(second.log.find(warning), std::string::npos) << second.log;
    EXPECT_EQ(second.log.find("receive cursor bound"), second.log.rfind("receive cursor bound")) << "bound again";
    EXPECT_EQ(held(second, kHerb), 1u) << second.out;
    EXPECT_EQ(held(second, kShard), 0u) << second.out;
    EXPECT_TRUE(fs::is_directory(save_file));
    EXPECT_EQ(ks_test::slurp(save_file / "kept.txt"), "something of the player's");
}

// With no save-state file in use (one that cannot be read), the reconcile store is still the one
// in the client's folder, never a file of the same name in the game's working folder.
TEST(ClientFilesRunner, TheReconcileStoreStaysInTheClientsFolderWhileNoSaveStateFileIsInUse) {
    auto server = serve("Store Seed");
    ks_test::ClientDir dir("store-place");
    ks_test::ClientDir working("store-place-cwd");
    configure(dir, *server);
    // A save-state file that cannot be opened: its link goes round in a loop.
    fs::create_symlink(dir.path() / "hop", dir.path() / "ty_save_Store_Seed_Tarn.json");
    fs::create_symlink(dir.path() / "ty_save_Store_Seed_Tarn.json", dir.path() / "hop");
    dir.write("scenario.json", fmt::format(R"([
      {{"do": "wait_for", "log": "Game system initialized."}},
      {{"do": "enter_world", "slot": 0}},
      {{"do": "wait_held", "items": {{"{}": 1}}, "seconds": 120}},
      {{"do": "wait_saved"}}
    ])", kHerb));
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()},
                                 {.env = kDefaultPath.env, .cwd = working.path()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_NE(r.log.find("save persistence OFF for this session"), std::string::npos) << r.log;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "reconcile.json"));
    EXPECT_FALSE(fs::exists(working.path() / "reconcile.json"));
    EXPECT_EQ(held(r, kHerb), 1u) << r.out;
}

// A backup of the game's save keeps the save's permissions: a save only its owner may read is
// not copied into one that everybody may read.
TEST(ClientFilesRunner, ASaveBackupKeepsTheSavesPermissions) {
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640)}) {
        SCOPED_TRACE(fmt::format("{:o}", static_cast<unsigned>(mode)));
        ks_test::ClientDir dir(fmt::format("backup-mode-{:o}", static_cast<unsigned>(mode)));
        const fs::path account = dir.path() / "appdata" / "Kestrune" / "76561190000000001";
        fs::create_directories(account);
        std::ofstream(account / "ER0000.sl2", std::ios::binary) << "KSAVE\x01 the player's save";
        fs::permissions(account / "ER0000.sl2", mode, fs::perm_options::replace);
        dir.write("scenario.json", R"([{"do": "wait_for", "log": "Game system initialized."}])");
        auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string(), "--appdata",
                                           (dir.path() / "appdata").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.log.find("save backup: " + (account / "ER0000.sl2").string() + " -> "), std::string::npos) << r.log;
        std::vector<fs::path> backups;
        for (const auto& entry : fs::directory_iterator(dir.path() / "save-backups")) backups.push_back(entry.path());
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(fs::status(backups[0]).permissions() & fs::perms::all, mode) << backups[0];
    }
}

}  // namespace client_files_runner_test
