// Every item once per character, end to end, in the schedules that once broke it with default
// settings: a ware bought natively at a shop and echoed back by the server, start items while the
// slot data of a connect after entering takes several ticks, a built-in region lock arriving with
// other items, and sessions of different reconciler modes on one save.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "received_road.hpp"
#include "runner_support.hpp"
#include "ks_base/log.hpp"

namespace exactly_once_road_test {

using received_road::Road;
namespace sim = platform::host::sim;

// The shipped shop room and scenario, as `./ks demo` plays them: the scenario buys the sabre
// that the hawker's first ware is, and the server sends it back as this player's own find.
// `auto_equip`: the seed's auto-equip is on and the character is dressed before shopping; the
// scenario then shows the equipment once the client has put the sabre in the player's hand.
ks_test::RunResult run_shop_scenario(const char* name, bool auto_equip) {
    const std::filesystem::path source = KS_SOURCE_DIR;
    auto room_json = boost::json::parse(ks_test::slurp(source / "apps/fixture/rooms/shops.json"));
    if (auto_equip) {
        auto& tarn = room_json.at("players").as_array()[0].as_object();
        tarn["slot_data"].as_object()["options"].as_object()["auto_equip"] = true;
    }
    auto room = fixture::parse_room(room_json);
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    if (!room) return {};
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error());
    if (!server) return {};
    ks_test::ClientDir dir(name);
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           (*server)->url("ws")));
    // The shipped scenario waits, however slow the machine, for the shop-sell pass before it buys
    // and for the echo after.
    auto steps = boost::json::parse(ks_test::slurp(source / "apps/runner/scenarios/shops.json")).as_array();
    if (auto_equip) {
        // The sabre (weapon row 8000, a straight sword) is a row the equipment knows.
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (steps[k].as_object().at("do") != "enter_world") continue;
            steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                         boost::json::parse(R"({"do": "dress", "weapons": [[8000, 3]]})"));
            break;
        }
        steps.push_back(boost::json::parse(R"({"do": "wait_for", "log": "auto_equip: slot 1 <- 0x00001f40"})"));
        steps.push_back(boost::json::parse(R"({"do": "show_equipment"})"));
    }
    dir.write("scenario.json", boost::json::serialize(steps));
    return ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
}

TEST(ExactlyOnceRunner, AWareBoughtNativelyAtAShopIsHeldOnceAfterItsEcho) {
    auto r = run_shop_scenario("shop-echo", false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.count("shop-sell: echo grant skipped -- Rusty Sabre was sold natively at purchase (ECHO-DEDUP)"), 1u)
        << r.out;
    EXPECT_EQ(r.count("runner: inventory 0x1f40 x1"), 1u) << r.out;
}

// With the seed's auto-equip on, the echo of the bought sabre is not granted again, but the
// sabre is put in the player's hand like any item received.
TEST(ExactlyOnceRunner, AWareBoughtNativelyIsEquippedWhenItsEchoComesBack) {
    auto r = run_shop_scenario("shop-echo-equip", true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.count("shop-sell: echo grant skipped -- Rusty Sabre was sold natively at purchase (ECHO-DEDUP)"), 1u)
        << r.out;
    EXPECT_EQ(r.count("runner: inventory 0x1f40 x1"), 1u) << r.out;
    EXPECT_EQ(r.count("runner: equipment slot  1: 0x00001f40 (row 8000)"), 1u) << r.out;
}

// The road's room with what each case adds to Tarn's slot data and Kestrune's item names.
std::string room_with(std::string_view slot_data_extra, std::string_view item_names_extra = "") {
    auto room = boost::json::parse(received_road::kRoom).as_object();
    auto& kestrune = room["games"].as_object()["Kestrune"].as_object()["item_name_to_id"].as_object();
    if (!item_names_extra.empty()) {
        const auto names = boost::json::parse(item_names_extra);
        for (const auto& [name, id] : names.as_object()) kestrune[name] = id;
    }
    auto& tarn = room["players"].as_array()[0].as_object()["slot_data"].as_object();
    const auto extra = boost::json::parse(slot_data_extra);
    for (const auto& [key, value] : extra.as_object()) tarn[key] = value;
    return boost::json::serialize(room);
}

// Every item of the road's stream held as often as it was sent.
::testing::AssertionResult all_held_once(Road& road) {
    for (const std::int64_t item : {7001, 7002, 7003, 7004}) {
        if (road.held(item) != road.copies(item)) {
            return ::testing::AssertionFailure() << "item " << item << " held " << road.held(item) << " times, sent for "
                                                 << road.copies(item);
        }
    }
    return ::testing::AssertionSuccess();
}

class ExactlyOnceRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
        ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
    }
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
        ::unsetenv("RECONCILE_GRANT_INTERVAL_MS");
        ::unsetenv("RECONCILE_GRANT_BURST");
    }
    // Waits until the stream is through and everything sent is held once (or the frames run out).
    bool settle(Road& road) {
        const bool through = road.frames_until([&] { return road.delivered() && all_held_once(road); });
        road.frames(120);
        return through;
    }
    ks_base::log::Capture log;
};

// A start item that is also one of the reconciler's fresh start: the backfill and the reconciler
// must not both hand it out when the slot data of the connect after entering takes several ticks
// (a seed with many location flags), nor after a reconnect.
TEST_F(ExactlyOnceRoad, StartItemsAreHeldOnceWhenTheSlotDataTakesSeveralTicksAfterEntering) {
    constexpr std::uint32_t kStartItem = 0x40000FB0;
    std::string flags;
    for (int i = 0; i < 6000; ++i) flags += fmt::format("{}\"{}\": {}", i == 0 ? "" : ",", 100000 + i, 1040000 + i);
    Road road(room_with(fmt::format(R"({{"startItems": [{}], "locationFlags": {{{}}}}})", kStartItem, flags)));
    road.flag_blocks = {{0}, {75}, {76}, {1000}, {10019}};
    road.launch();
    road.send({7001});
    ASSERT_TRUE(settle(road));
    ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kStartItem) != 0; }));
    road.frames(300);
    EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);

    road.go_offline();
    road.come_online();
    road.send({7002});
    ASSERT_TRUE(settle(road));
    road.frames(300);
    EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);
    EXPECT_TRUE(all_held_once(road));
}

// A seed with no region tables of its own gets the built-in locks; the first one to arrive arms
// them in the middle of the grant walk, with other items sent at the same moment.
TEST_F(ExactlyOnceRoad, ItemsArrivingWithTheFirstBuiltInRegionLockAreHeldOnce) {
    // The lock is one of the seed's own items (the built-in table is made from those).
    Road road(room_with(R"({"tyIdsToItemIds": {"7001": 1073745824, "7002": 1073745825, "7003": 1073745826,
                                               "7004": 1073745827, "7005": 1073751324, "7009": 1073745829}})",
                        R"({"Fenmarch Lock": 7009})"));
    road.flag_blocks = {{0}, {73}, {75}, {76}, {1000}, {10019}};
    road.send({7001, 7009, 7002});  // waiting for the connection
    road.launch();
    ASSERT_TRUE(settle(road));
    EXPECT_TRUE(all_held_once(road));
    EXPECT_TRUE(log.contains("baked region-lock fallback ARMED")) << "the built-in lock table never armed";
}

// Sessions of different modes on one save: a default session whose reconciler had not caught up
// when the game was quit, then the older path alone, then the default again, a dry run and the
// default once more. Each session starts where the save stands.
TEST_F(ExactlyOnceRoad, SessionsOfDifferentReconcilerModesOnOneSaveHoldEveryItemOnce) {
    Road road;
    road.flag_blocks = {{0}, {75}, {76}, {1000}, {10019}};
    // The reconciler hands out one item and then waits for ten minutes.
    ::setenv("RECONCILE_GRANT_BURST", "1", 1);
    ::setenv("RECONCILE_GRANT_INTERVAL_MS", "600000", 1);
    road.send({7001, 7002, 7003});
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7001) == 1; }));
    road.frames(120);
    ASSERT_EQ(road.held(7002), 0u) << "the reconciler caught up before the quit";
    ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
    ::unsetenv("RECONCILE_GRANT_BURST");

    struct Session {
        const char* apply;
        const char* dry_run;
        std::vector<std::int64_t> sent;
    };
    const Session sessions[] = {{"none", nullptr, {7004}},
                                {nullptr, nullptr, {7001}},
                                {nullptr, "1", {7002, 7004}},
                                {nullptr, nullptr, {7003}},
                                {"flags,goods", nullptr, {7001}},
                                {nullptr, nullptr, {7002}}};
    for (const Session& session : sessions) {
        SCOPED_TRACE(fmt::format("RECONCILE_APPLY={} RECONCILE_DRYRUN={}", session.apply ? session.apply : "unset",
                                 session.dry_run ? session.dry_run : "unset"));
        road.shut_down();
        session.apply ? ::setenv("RECONCILE_APPLY", session.apply, 1) : ::unsetenv("RECONCILE_APPLY");
        session.dry_run ? ::setenv("RECONCILE_DRYRUN", session.dry_run, 1) : ::unsetenv("RECONCILE_DRYRUN");
        road.launch();
        ASSERT_TRUE(settle(road)) << "before the new items";
        road.send(session.sent);
        EXPECT_TRUE(settle(road));
        EXPECT_TRUE(all_held_once(road));
    }
}

// Start items belong to a character, not to a session: a character loaded after another one's
// start items were placed in the same session gets its own, in the older grant path's modes as in
// the default one, and going back to the first character gives it nothing again.
TEST_F(ExactlyOnceRoad, ANewCharacterLoadedInTheSameSessionGetsItsOwnStartItemsOnce) {
    constexpr std::uint32_t kStartItem = 0x40000FB0;
    for (const char* apply : {"none", "flags,goods", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(fmt::format("RECONCILE_APPLY={}", apply ? apply : "unset"));
        apply ? ::setenv("RECONCILE_APPLY", apply, 1) : ::unsetenv("RECONCILE_APPLY");
        Road road(room_with(fmt::format(R"({{"startItems": [{}]}})", kStartItem)));
        road.flag_blocks = {{0}, {75}, {76}, {1000}, {10019}};
        road.launch();
        road.send({7001});
        ASSERT_TRUE(settle(road));
        ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kStartItem) != 0; }));

        // A new character is made and saved before the client has seen it, and the game quits.
        road.switch_slot(6);
        road.switch_slot(received_road::kSaveSlot);
        // The next session finds the first character's start items in its bag.
        const auto converged = log.count("start-item backfill: CONVERGED");
        road.restart();
        ASSERT_TRUE(settle(road));
        ASSERT_TRUE(road.frames_until([&] { return log.count("start-item backfill: CONVERGED") > converged; }));

        road.switch_slot(6);
        EXPECT_TRUE(road.frames_until([&] { return road.world().inventory().held(kStartItem) != 0; }))
            << "the second character never got its start item";
        road.frames(300);
        EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);

        road.switch_slot(received_road::kSaveSlot);
        road.frames(300);
        EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);
    }
}

}  // namespace exactly_once_road_test
