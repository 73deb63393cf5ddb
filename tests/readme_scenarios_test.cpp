// The scenarios the README lists, each with its room, played through the runner in a client
// folder laid out as `./ks demo` lays it out (the package's static tables beside the library, the
// package folder, a roaming folder with a save). A correct installation playing a complete seed
// prints no ERROR line and no contract warning; the few errors a scenario shows on purpose, or
// that the client always prints on that road, are named with it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace readme_scenarios_test {

namespace fs = std::filesystem;

struct ReadmeScenario {
    const char* scenario;  // under apps/runner/scenarios/
    const char* room;      // under apps/fixture/rooms/
    const char* shows;     // a line of what the README says the scenario shows
    std::vector<std::string> args;
    const char* bounces = nullptr;  // another player's bounces (a room file)
    std::set<std::string> expected_errors = {};
    const char* bounce_after = "";  // the client's log line after which the bounces come
};

std::string case_name(const ::testing::TestParamInfo<ReadmeScenario>& info) { return info.param.scenario; }
void PrintTo(const ReadmeScenario& c, std::ostream* os) { *os << c.scenario << " with " << c.room; }

// The data-package cache of a fresh folder holds nothing yet: its first connection reports the
// missing entry at error level.
constexpr std::string_view kFirstRunCache = "Missing or unreadable cache for ";

// The distinct messages of the client's log at `level` ("ERROR", "WARN"), a collapsed repeat
// counted as its message.
std::set<std::string> lines_at(const std::string& log, std::string_view level) {
    static const std::regex repeat(R"(^\.\.\. repeated [0-9]+ times \([0-9]+ total\): )");
    std::set<std::string> out;
    std::istringstream in(log);
    const std::string tag = fmt::format(" [{}] ", level);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(tag);
        if (at == 8) out.insert(std::regex_replace(line.substr(at + tag.size()), repeat, ""));
    }
    return out;
}

// The shipped room `name`, served on 127.0.0.1.
std::unique_ptr<fixture::TestServer> serve(const char* name) {
    auto room = fixture::parse_room(
        boost::json::parse(ks_test::slurp(fs::path(KS_SOURCE_DIR) / "apps/fixture/rooms" / name)));
    EXPECT_TRUE(room.has_value()) << room.error();
    if (!room) return nullptr;
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    EXPECT_TRUE(server.has_value()) << server.error();
    return server ? std::move(*server) : nullptr;
}

// The client folder as `./ks demo` lays it out, set to join `server` as Tarn.
void lay_out(const ks_test::ClientDir& dir, const fixture::TestServer& server) {
    const fs::path source = KS_SOURCE_DIR;
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           server.url("ws")));
    fs::create_directories(dir.path() / "ty-package" / "menu");
    fs::create_directories(dir.path() / "menu");
    for (const auto& table : fs::directory_iterator(source / "apps/runner/package")) {
        fs::copy_file(table.path(), dir.path() / table.path().filename());
    }
}

class ReadmeScenarios : public ::testing::TestWithParam<ReadmeScenario> {};

TEST_P(ReadmeScenarios, RunsWithoutErrorsOrContractWarnings) {
    const auto& c = GetParam();
    const fs::path source = KS_SOURCE_DIR;
    auto server = serve(c.room);
    ASSERT_NE(server, nullptr);

    ks_test::ClientDir dir(std::string("readme-") + c.scenario);
    lay_out(dir, *server);
    // The data-package cache of this folder alone.
    ::setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);

    std::jthread bouncer;
    if (c.bounces != nullptr) {
        auto bounces = boost::json::parse(ks_test::slurp(source / "apps/fixture/rooms" / c.bounces)).as_array();
        bouncer = std::jthread([&s = *server, bounces, log = dir.path() / "log", after = std::string(c.bounce_after)](
                                   std::stop_token stop) {
            // Another player's bounces come once the scenario has played up to the point they are
            // for, however long the client took to get there.
            const auto logged = [&] {
                std::error_code none;  // no log folder yet
                for (const auto& entry : fs::directory_iterator(log, none)) {
                    if (ks_test::slurp(entry.path()).find(after) != std::string::npos) return true;
                }
                return false;
            };
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!logged()) {
                if (stop.stop_requested() || std::chrono::steady_clock::now() >= give_up) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (const auto& b : bounces) {
                // A bounce reaches the clients that carry its tags: it waits until one is there.
                for (bool reached = false; !reached && !stop.stop_requested();) {
                    s.with_room([&](fixture::Room& r) {
                        auto out = r.bounce(b.as_object());
                        reached = !out.empty();
                        return out;
                    });
                    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            }
        });
    }

    std::vector<std::string> args{"--scenario", (source / "apps/runner/scenarios" / c.scenario).string() + ".json",
                                  "--appdata", (dir.path() / "appdata").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = ks_test::run_runner(dir, args);
    ::unsetenv("LOCALAPPDATA");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.find(c.shows) != std::string::npos || r.log.find(c.shows) != std::string::npos)
        << "the scenario did not show \"" << c.shows << "\"\n" << r.out;

    std::set<std::string> errors;
    for (const auto& line : lines_at(r.log, "ERROR")) {
        if (!line.starts_with(kFirstRunCache)) errors.insert(line);
    }
    EXPECT_EQ(errors, c.expected_errors);
    std::set<std::string> contract;
    for (const auto& line : lines_at(r.log, "WARN")) {
        if (line.starts_with("contract: ") || line.starts_with("PROFILE: ")) contract.insert(line);
    }
    EXPECT_EQ(contract, std::set<std::string>{});
    for (const auto& line : lines_at(r.log, "WARN")) {
        EXPECT_FALSE(line.starts_with("static table: ")) << "a static table the package ships was not found: " << line;
    }
}

const std::vector<std::string> kWide{"--display", "3840x1440"};

INSTANTIATE_TEST_SUITE_P(
    Readme, ReadmeScenarios,
    ::testing::Values(
        ReadmeScenario{"demo", "sample.json", "PROFILE: seed declares 'greenfield' -- location resolution via the "
                                              "greenfield locationFlags table", {}},
        ReadmeScenario{"character_switch", "sample.json", "entered the world with the character of save slot 1", {}},
        ReadmeScenario{"delivery", "delivery.json", "CONVERGED", {}},
        ReadmeScenario{"overlay", "overlay.json", "overlay-settings.png", kWide},
        ReadmeScenario{"flags", "flags.json", "[trigger flag 2050480811] -- 2 check(s) granted.", {}},
        ReadmeScenario{"names", "sample.json", "\"Whetstone Shard\", caption \"Kestrune\nFor: Tarn (slot 1)", {}},
        ReadmeScenario{"commands", "sample.json", "[TYC] setflag 42 true -> OK", {}},
        ReadmeScenario{"warp", "sample.json", "warp to grace 11102950: requested", {}},
        ReadmeScenario{"deathlink", "deathlink.json", "trap rune_thief: 5000 -> 2500", {},
                       "deathlink_bounces.json", {}, "trap rune_thief: 5000 -> 2500"},
        ReadmeScenario{"scaling", "scaling.json", "rune-reward-scaling: tier", {}},
        ReadmeScenario{"bingo", "bingo.json", "contract: slot_data OK (88 keys checked)", {}},
        ReadmeScenario{"bingo_refused", "bingo_refused.json", "bingo-refused-tracker.png", {}, nullptr,
                       {"Bingo seed refused: invalid bingo board size, goal, count or identity"}},
        ReadmeScenario{"goal", "goal.json", "putting it in your hand", {}},
        ReadmeScenario{"check_lots", "check_lots.json", "lot 1001 slots 1:1900/1 2:1900/1", {}},
        // The companion library's first acknowledgement of a seed's configuration pauses the
        // progression for a frame, which the client reports at error level.
        ReadmeScenario{"companion", "companion.json", "Tobbin capability worker acknowledged",
                       {"--preload", KS_STANDIN_DIR "/tobbin/ks_tobbin.dll"}, nullptr,
                       {"Tobbin progression paused: waiting for capability/stat/SPRAYPACK/addon worker acknowledgment",
                        "Tobbin progression paused: capability/stat/SPRAYPACK worker is not ready and enabled"}},
        ReadmeScenario{"shops", "shops.json", "(ECHO-DEDUP)", {}},
        ReadmeScenario{"progression", "progression.json", "capital reconcile: writes", {}},
        ReadmeScenario{"tracker", "tracker.json", "tracker-map.png", {}},
        ReadmeScenario{"probes", "sample.json", "contract: slot_data OK (88 keys checked)", {}}),
    case_name);


// The items between "<prefix>[" and "]" of the mod-stack line that starts with `prefix` in `out`.
std::vector<std::string> listed(const std::string& out, std::string_view prefix) {
    const auto at = out.find(prefix);
    if (at == std::string::npos) return {"(no line \"" + std::string(prefix) + "\")"};
    const auto open = at + prefix.size();
    const auto close = out.find(']', open);
    std::vector<std::string> items;
    std::istringstream in(out.substr(open, close - open));
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

// After the demo ran in it, the client's folder holds what the package installed and what the
// client wrote as it played; the next launch's mod-stack report names none of it as another mod's.
TEST(ReadmeDemo, TheNextLaunchCountsEveryFileTheClientWroteAsItsOwn) {
    auto server = serve("sample.json");
    ASSERT_NE(server, nullptr);
    ks_test::ClientDir dir("readme-second-launch");
    lay_out(dir, *server);
    const fs::path source = KS_SOURCE_DIR;
    // The roaming folder and the data-package cache lie beside the client's folder, as in the demo.
    const fs::path beside = dir.path().string() + "-beside";
    ::setenv("LOCALAPPDATA", (beside / "local").c_str(), 1);
    auto first = ks_test::run_runner(dir, {"--scenario", (source / "apps/runner/scenarios/demo.json").string(),
                                           "--appdata", (beside / "appdata").string()});
    ASSERT_EQ(first.status, 0) << first.err;
    for (const char* written : {"reconcile.json", "save-backups", ".mutex"}) {
        EXPECT_TRUE(fs::exists(dir.path() / written)) << written << " was not written";
    }

    auto second = ks_test::run_runner(dir, {"--frames", "120"});
    ::unsetenv("LOCALAPPDATA");
    fs::remove_all(beside);
    ASSERT_EQ(second.status, 0) << second.err;
    std::vector<std::string> other;
    // What the runner itself wrote there is not the client's: its captures of what the first launch
    // printed and the demo's screenshot.
    for (auto& name : listed(second.out, "mod stack: other = [")) {
        if (!name.starts_with("runner-") && name != "overlay.png") other.push_back(std::move(name));
    }
    EXPECT_EQ(other, std::vector<std::string>{}) << second.out;
    const auto ours = listed(second.out, "mod stack: ours = [");
    for (const char* own : {"reconcile.json", "save-backups/", ".mutex/", "death_award_pairs.json", "tyconfig.json"}) {
        EXPECT_NE(std::find(ours.begin(), ours.end(), own), ours.end()) << own << " is not counted as the client's";
    }
    EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [](const std::string& n) { return n.starts_with("ty_save_"); }))
        << "no save-state file counted as the client's";
}

}  // namespace readme_scenarios_test
