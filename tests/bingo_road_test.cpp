// Bingo end to end: the whole client in the simulated host against the test server fixture. A
// seed with a 5x5 board of every square kind; pickups, flags and a level raise complete squares,
// the fixture records their checks, the first full line releases the line bonus, and the save
// file carries the bingo progress across restarts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace bingo_road_test {

namespace json = boost::json;
namespace sim = platform::host::sim;
using received_road::Road;

constexpr std::uint32_t kHerb = 0x40000FA0;
constexpr std::uint32_t kCounterA = 1000100;
constexpr std::uint32_t kCounterB = 1000101;
constexpr std::uint32_t kFlagBase = 1000200;  // plain squares: kFlagBase + square
constexpr std::int64_t kLocationBase = 8000;  // square i: kLocationBase + i
const std::string kHash(64, 'b');

// Row 0: a collection square (the herb), a state square (level 60), a counter square (two
// members, target 2) and two plain flag squares. Every other square is a plain flag square; the
// location of square 6 is not one of the slot's.
json::object bingo_board() {
    json::array cells;
    for (int i = 0; i < 25; ++i) {
        json::object cell{{"location", kLocationBase + i},
                          {"flag", kFlagBase + static_cast<std::uint32_t>(i)},
                          {"region", "Mirefen"},
                          {"label", fmt::format("Square {}", i + 1)}};
        if (i == 0) {
            cell["flag"] = 0;
            cell["collection"] = json::parse(fmt::format(R"([{{"target": 1, "members": [{{"items": [[{}]], "count": 1}}]}}])", kHerb));
        } else if (i == 1) {
            cell["flag"] = 0;
            cell["state"] = json::object{{"metric", "level"}, {"target", 60}};
        } else if (i == 2) {
            cell["flag"] = 0;
            cell["counter"] = json::parse(fmt::format(
                R"([{{"target": 2, "members": [{{"flag": {}, "region": "Hill", "label": "Foe A", "weight": 1}},
                                             {{"flag": {}, "region": "Hill", "label": "Foe B", "weight": 1}}]}}])",
                kCounterA, kCounterB));
        }
        cells.push_back(std::move(cell));
    }
    return json::object{{"version", 3},          {"catalogue", "ty-e2-board-v1"}, {"hash", kHash},
                        {"cells", std::move(cells)}, {"goal", "line"},               {"count", 1},
                        {"line_sweep", json::array{8100, 8101}}};
}

std::string room_text(const json::value& board) {
    json::object locations;
    for (int i = 0; i < 25; ++i) {
        if (i == 5) continue;
        locations[std::to_string(kLocationBase + i)] = json::object{{"item", 7001}, {"player", 1}};
    }
    locations["8100"] = json::object{{"item", 7002}, {"player", 1}};
    locations["8101"] = json::object{{"item", 7002}, {"player", 1}};
    locations["8102"] = json::object{{"item", 7002}, {"player", 1}};
    json::value room = json::parse(received_road::kRoom);
    auto& names = room.at("games").at("Kestrune").at("location_name_to_id").as_object();
    for (const auto& [id, placement] : locations) names[fmt::format("Board {}", std::string_view(id))] = std::stoll(std::string(id));
    auto& tarn = room.at("players").as_array()[0].as_object();
    tarn["locations"] = std::move(locations);
    tarn["slot_data"].as_object()["bingoBoard"] = board;
    return json::serialize(room);
}

// The same room with an armour bundle: "Warden Set" stands for two protectors.
constexpr std::int64_t kBundle = 7006;
constexpr std::uint32_t kBundleMembers[] = {0x10000100, 0x10000200};

std::string bundle_room_text(const json::value& board) {
    json::value room = json::parse(room_text(board));
    room.at("games").at("Kestrune").at("item_name_to_id").as_object()["Warden Set"] = kBundle;
    auto& slot_data = room.at("players").as_array()[0].at("slot_data").as_object();
    slot_data["armorBundles"] = json::object{
        {std::to_string(kBundle), json::array{static_cast<std::int64_t>(kBundleMembers[0]),
                                              static_cast<std::int64_t>(kBundleMembers[1])}}};
    return json::serialize(room);
}

class BingoRoad : public ::testing::Test {
protected:
    void start(const json::value& board = bingo_board()) { start_room(room_text(board)); }
    // The frames go in lockstep with the server: a check the client reports is on the server, and
    // what the server sends is read, by the frame after, however slow the machine.
    void start_room(const std::string& text) {
        road = std::make_unique<Road>(text);
        road->lockstep = true;
        launch();
    }
    // The game's own event-flag blocks, as the item reconciler needs them (its save marker and the
    // bundles' receipts), with the board's block among them.
    void start_with_game_flags(const std::string& text) {
        road = std::make_unique<Road>(text);
        road->lockstep = true;
        road->flag_blocks = {{0}, {60}, {75}, {76}, {1000}, {10019}};
        road->launch();
    }
    void launch() {
        road->launch();
        flags = std::make_unique<sim::EventFlagMan>(road->game->host, std::vector<sim::FlagBlock>{{1000}});
    }
    void restart() {
        flags.reset();
        road->shut_down();
        launch();
    }
    void TearDown() override {
        flags.reset();
        road.reset();
    }

    bool playing() {
        return road->frames_until([&] {
            return road->core().seed.slot_data_applied && road->core().receive.bound_character.has_value() &&
                   road->core().driver.connected();
        });
    }
    std::set<std::int64_t> checked() {
        std::set<std::int64_t> out;
        road->server->with_room([&](fixture::Room& r) {
            out = r.checked_locations(1);
            return std::vector<fixture::Outgoing>{};
        });
        return out;
    }
    bool checked_soon(std::int64_t location) {
        return road->frames_until([&] { return checked().contains(location); }, 600);
    }
    json::object save_json() {
        kestrune_tessary::runtime::flush_save_writes();
        std::ifstream in(road->save_file(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return json::parse(text).as_object();
    }

    std::unique_ptr<Road> road;
    std::unique_ptr<sim::EventFlagMan> flags;
    ks_base::log::Capture log;
};

TEST_F(BingoRoad, SquaresCompleteAndReportTheirChecksThenTheLineBonus) {
    start();
    ASSERT_TRUE(playing());
    const std::string key = kHash + ":2";

    road->world().pick_up(kHerb);
    ASSERT_TRUE(checked_soon(8000)) << "collection square";
    road->world().set_level(60);
    ASSERT_TRUE(checked_soon(8001)) << "state square";
    flags->set(kCounterA, true);
    road->frames(40);
    EXPECT_FALSE(checked().contains(8002)) << "one of two";
    flags->set(kCounterB, true);
    ASSERT_TRUE(checked_soon(8002)) << "counter square";
    flags->set(kFlagBase + 3, true);
    ASSERT_TRUE(checked_soon(8003)) << "flag square";
    EXPECT_FALSE(checked().contains(8100)) << "no line yet";

    flags->set(kFlagBase + 4, true);
    ASSERT_TRUE(checked_soon(8100)) << "line bonus";
    ASSERT_TRUE(checked_soon(8101));
    EXPECT_FALSE(checked().contains(8102));

    // A square whose location the slot lacks: one warn line, never sent.
    flags->set(kFlagBase + 5, true);
    road->frames(90);
    const auto warnings = log.messages(ks_base::log::Level::Warn);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& m) { return m.find("location 8005 is not one of") != std::string::npos; }),
              1);
    EXPECT_FALSE(checked().contains(8005));

    // The save file holds the earned squares and the ledger under the bingo save key.
    auto saved = save_json();
    const auto& earned = saved.at("bingo_earned").as_object().at(key).as_array();
    EXPECT_EQ(json::serialize(earned), "[8000,8001]");
    const auto& ledger = saved.at("bingo_acquired").as_object().at(key).as_object();
    EXPECT_EQ(json::serialize(ledger.at("native")), fmt::format(R"({{"{}":1}})", kHerb));

    // After a restart the credit is kept and nothing is credited twice.
    restart();
    ASSERT_TRUE(playing());
    road->world().pick_up(kHerb);
    road->frames(60);
    saved = save_json();
    EXPECT_EQ(json::serialize(saved.at("bingo_acquired").as_object().at(key).as_object().at("native")),
              fmt::format(R"({{"{}":1}})", kHerb));
    EXPECT_TRUE(road->core().bingo.bingo_earned.at(key).contains(8000));
}

// The bundle's members reach the character one by one with no stream index of their own: a
// collection square that asks for one of them is still credited.
TEST_F(BingoRoad, AnArmourBundleMemberCreditsItsCollectionSquare) {
    json::object board = bingo_board();
    board["cells"].as_array()[0].as_object()["collection"] =
        json::parse(fmt::format(R"([{{"target": 1, "members": [{{"items": [[{}]], "count": 1}}]}}])", kBundleMembers[1]));
    start_with_game_flags(bundle_room_text(board));
    ASSERT_TRUE(playing());
    road->send({kBundle});
    ASSERT_TRUE(road->frames_until([&] { return road->world().inventory().held(kBundleMembers[1]) > 0; }, 1200));
    EXPECT_TRUE(checked_soon(8000)) << "collection square of a bundle member";
    const std::string key = kHash + ":2";
    auto saved = save_json();
    const auto& ledger = saved.at("bingo_acquired").as_object().at(key).as_object();
    EXPECT_TRUE(ledger.at("remote").as_object().contains(std::to_string(kBundleMembers[1]))) << json::serialize(ledger);
}

TEST_F(BingoRoad, ARefusedBoardIsLoggedOnceAndTheSlotDataIsNeverApplied) {
    json::object board = bingo_board();
    board["hash"] = "short";
    start(board);
    EXPECT_TRUE(road->frames_until([&] { return road->core().seed.seed_refusal.has_value(); }));
    road->frames(60);
    EXPECT_FALSE(road->core().seed.slot_data_applied);
    const auto errors = log.messages(ks_base::log::Level::Error);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "Bingo seed refused: invalid bingo board size, goal, count or identity"),
              1);
    EXPECT_EQ(road->core().seed.seed_refusal, "Bingo seed refused: invalid bingo board size, goal, count or identity");

    // The frame ends before the notices, yet the player in the world sees it: a toast that stays
    // up while it is not acknowledged, and one line in the connection log.
    const auto& toasts = road->core().toasts.toasts;
    EXPECT_EQ(std::count_if(toasts.begin(), toasts.end(), [&](const auto& t) { return t.text == *road->core().seed.seed_refusal; }), 1);
    const auto& lines = road->core().driver.log;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& e) { return tessary_rs::client::to_string(e.text) == *road->core().seed.seed_refusal; }),
              1);
    // Every tick ends at the refused board: what the server sends meanwhile is not kept for it.
    for (int i = 0; i < 200; ++i) road->server->send_text(R"([{"cmd":"Bounced","tags":["DeathLink"],"data":{}}])");
    road->server->send_text(R"([{"cmd":"PrintJSON","data":[{"text":"after the bounces"}]}])");
    ASSERT_TRUE(road->frames_until([&] {
        for (const auto& entry : road->core().driver.log) {
            if (tessary_rs::client::to_string(entry.text) == "after the bounces") return true;
        }
        return false;
    }));
    road->frames(2);
    EXPECT_TRUE(road->core().driver.events.empty()) << road->core().driver.events.size() << " events kept";
}

}  // namespace bingo_road_test
