// The whole client (the headless runner, connected to the test server fixture on loopback) killed
// with SIGKILL at random moments, over and over, on the same folder: while it starts, connects,
// delivers and writes its files, and while the game saves. The game keeps its save slots in a file
// (as a real game does), so a killed run loses what came after the game's last save while the
// client's files keep what the client last wrote. After every kill each file in the folder reads;
// at the end, after clean runs, every item sent is held exactly once.
//
// The seed is printed; KS_KILL_SEED=<seed> replays a run, KS_KILLS=<n> changes how many kills it
// makes (12 by default, for CI; the campaign runs 200).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "runner_support.hpp"
#include "shared/config.hpp"

namespace kill_test {

namespace fs = std::filesystem;

constexpr std::string_view kRoom = R"({
  "seed_name": "Kill Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001, "Shard": 7002, "Coin": 7003},
                 "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825, "7003": 1073745826},
                   "itemCounts": {"7003": 3}}},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";
// Framework item -> (host goods, pieces per grant).
const std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> kGoods{
    {7001, {0x40000FA0, 1}}, {7002, {0x40000FA1, 1}}, {7003, {0x40000FA2, 3}}};

constexpr std::uint64_t kDefaultSeed = 1765700000;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

// The runner as a child process of its own, its output appended to files in the folder.
pid_t start_runner(const fs::path& dir, const fs::path& scenario) {
    const std::string runner = KS_RUNNER;
    std::vector<std::string> args = {runner, "--client-dir", dir.string(), "--scenario", scenario.string(),
                                      "--game-save", (dir / "game.sav").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The default reconciler mode, whatever the test process was given.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("RECONCILE_APPLY=") || entry.starts_with("RECONCILE_DRYRUN=")) continue;
        env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "runner-out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "runner-err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, runner.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Every file of the folder reads as its reader expects; a temporary file beside one is allowed.
::testing::AssertionResult files_read(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file()) continue;
        if (name.find(".corrupt") != std::string::npos) {
            return ::testing::AssertionFailure() << name << ": a file was set aside";
        }
        if (!name.ends_with(".json") && name != "game.sav") continue;
        const std::string text = ks_test::slurp(entry.path());
        if (name == "tyconfig.json") {
            if (!shared::config::parse_raw(text)) return ::testing::AssertionFailure() << name << " does not read";
        } else if (name == "reconcile.json") {
            if (auto read = kestrune_tessary::reconcile_io::read_store_file(text); !read) {
                return ::testing::AssertionFailure() << name << " does not read: " << read.error().message;
            }
        } else {
            // The save-state files and the game's own save: whole JSON objects.
            boost::system::error_code ec;
            const auto value = boost::json::parse(text, ec);
            if (ec || !value.is_object()) return ::testing::AssertionFailure() << name << " does not read: " << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// What the runner's last summary says the character holds, per host goods.
std::map<std::uint32_t, std::uint32_t> held(const std::string& out) {
    std::map<std::uint32_t, std::uint32_t> found;
    static const std::regex line(R"(runner: inventory 0x([0-9a-f]+) x(\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        found[static_cast<std::uint32_t>(std::stoul((*it)[1].str(), nullptr, 16))] =
            static_cast<std::uint32_t>(std::stoul((*it)[2].str()));
    }
    return found;
}

TEST(KilledRunner, EveryItemSentIsHeldExactlyOnceAfterKillsAtRandomMoments) {
    const std::uint64_t seed = env_number("KS_KILL_SEED", kDefaultSeed);
    const std::uint64_t kills = env_number("KS_KILLS", 12);
    std::printf("kill test: seed %llu, %llu kills (replay with KS_KILL_SEED=%llu)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);

    auto room = fixture::parse_room(boost::json::parse(kRoom));
    ASSERT_TRUE(room.has_value()) << room.error();
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value()) << server.error();
    ks_test::ClientDir dir("kill");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           (*server)->url("ws")));
    // Played until killed: the character of slot 0, the game saving every few seconds.
    dir.write("play.scenario", R"([{"do": "wait_for", "log": "Game system initialized."}, {"do": "enter_world", "slot": 0},
                              {"do": "wait", "frames": 100000}])");

    std::map<std::uint32_t, std::uint32_t> owed;
    std::size_t items_sent = 0;
    auto send = [&] {
        std::vector<fixture::SentItem> sent;
        for (int n = 1 + static_cast<int>(rng() % 2); n > 0; --n) {
            const std::int64_t item = 7001 + static_cast<std::int64_t>(rng() % 3);
            sent.push_back({item, 6001, 2, 0});
            owed[kGoods.at(item).first] += kGoods.at(item).second;
        }
        items_sent += sent.size();
        (*server)->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
    };

    for (std::uint64_t k = 0; k < kills; ++k) {
        if (rng() % 2 == 0) send();
        const pid_t pid = start_runner(dir.path(), dir.path() / "play.scenario");
        ASSERT_GT(pid, 0);
        // A random moment: during start-up, the connection, the grants and the writes they make.
        const auto after = std::chrono::milliseconds(150 + rng() % 1800);
        const bool send_while_running = rng() % 3 == 0;
        if (send_while_running) {
            std::this_thread::sleep_for(after / 2);
            send();
            std::this_thread::sleep_for(after / 2);
        } else {
            std::this_thread::sleep_for(after);
        }
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        const int status = wait_for(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "kill " << k << ": the runner ended on its own, status " << status
                                         << "\n" << ks_test::slurp(dir.path() / "runner-err");
        ASSERT_TRUE(files_read(dir.path())) << "after kill " << k << " of seed " << seed;
    }

    // Clean sessions: played until the character holds what was sent (however long the machine
    // takes to connect and deliver), a while longer so that a second grant would show, then the
    // game quits and starts again (the runner's restart step) and is played on the same way, and
    // quits (the game saves as it quits).
    std::string wanted;
    for (const auto& [id, n] : owed) wanted += fmt::format("{}\"{:#x}\": {}", wanted.empty() ? "" : ", ", id, n);
    const std::string played = fmt::format(R"({{"do": "wait_for", "log": "Game system initialized."}}, {{"do": "enter_world", "slot": 0}},
                               {{"do": "wait_held", "items": {{{}}}, "seconds": 300}}, {{"do": "wait", "frames": 400}})",
                                           wanted);
    dir.write("final.scenario", fmt::format("[{}, {{\"do\": \"restart\"}}, {}]", played, played));

    // Clean sessions until everything sent has landed (each quits, and the game saves as it quits).
    std::map<std::uint32_t, std::uint32_t> holds;
    int clean_runs = 0;
    for (int run = 0; run < 4; ++run) {
        ++clean_runs;
        fs::remove(dir.path() / "runner-out");
        const pid_t pid = start_runner(dir.path(), dir.path() / "final.scenario");
        ASSERT_GT(pid, 0);
        const int status = wait_for(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ks_test::slurp(dir.path() / "runner-err");
        ASSERT_TRUE(files_read(dir.path()));
        const std::string out = ks_test::slurp(dir.path() / "runner-out");
        ASSERT_NE(out.find("runner: the game quits and starts again"), std::string::npos) << out;
        holds = held(out);
        bool short_of = false;
        for (const auto& [id, n] : owed) {
            ASSERT_LE(holds[id], n) << fmt::format("goods {:#x} held beyond what was sent (seed {})", id, seed);
            short_of = short_of || holds[id] < n;
        }
        if (!short_of) break;
    }
    for (const auto& [id, n] : owed) {
        EXPECT_EQ(holds[id], n) << fmt::format("goods {:#x} (seed {})", id, seed);
    }
    std::printf("kill test: %llu kills, %zu items sent, held exactly once after %d clean run(s)\n",
                static_cast<unsigned long long>(kills), items_sent, clean_runs);
}

}  // namespace kill_test
