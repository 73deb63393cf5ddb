// The second main road, end to end: items that other players found for this slot land in the
// simulated inventory once per character, across reconnects, clean restarts and moments in which
// the game cannot take an item.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/core/save_files.hpp"
#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "received_road.hpp"
#include "shared/log.hpp"

namespace received_items_road_test {

using received_road::Road;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ReceivedItemsRoad : public ::testing::Test {
protected:
    // The reconciler stays out of this road: the core's grant loop grants by itself.
    void SetUp() override { ::setenv("RECONCILE_APPLY", "none", 1); }
    void TearDown() override { ::unsetenv("RECONCILE_APPLY"); }

    Road road;
    shared::log::Capture log;
};

TEST_F(ReceivedItemsRoad, TwoItemsLandOnceAndTheCursorIsSaved) {
    road.launch();
    road.send({7001, 7003});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(120);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7003), 3u);  // one grant of three coins
    EXPECT_EQ(road.saved_cursor(), 2);
    EXPECT_TRUE(log.contains("receive cursor bound: KS save slot 2, play_time_ms=60000, received_through=0 "
                             "(fresh character)"));
}

TEST_F(ReceivedItemsRoad, AfterACleanRestartNothingIsGrantedAgainAndAnOfflineItemArrivesOnce) {
    road.launch();
    road.send({7001, 7002});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);

    road.shut_down();
    road.send({7004});  // found while the game is closed
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(120);

    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7002), 1u);
    EXPECT_EQ(road.held(7004), 1u);
    EXPECT_EQ(road.saved_cursor(), 3);
    EXPECT_TRUE(log.contains("receive cursor bound: KS save slot 2, play_time_ms=120000, received_through=2 "
                             "(same character resume)"));
}

TEST_F(ReceivedItemsRoad, AnItemSentWhileDisconnectedArrivesOnceAfterTheReconnect) {
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));

    road.go_offline();
    road.send({7002, 7001});
    road.frames(60);
    EXPECT_EQ(road.held(7002), 0u);
    road.come_online();
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(120);
    EXPECT_EQ(road.held(7001), 2u);
    EXPECT_EQ(road.held(7002), 1u);
    EXPECT_EQ(road.saved_cursor(), 3);
}

TEST_F(ReceivedItemsRoad, AGrantTheGameCannotTakeYetIsRetriedAndLandsOnce) {
    // The first flask waits until the player has left the starting region.
    road.launch(received_road::kStartingRegion);
    road.send({7005, 7001});
    ASSERT_TRUE(road.frames_until([&] { return log.contains("grant 'Flask' (idx 0) failed to place"); }));
    road.frames(60);
    EXPECT_EQ(road.held(7005), 0u);
    EXPECT_EQ(road.held(7001), 0u);  // waits behind it
    EXPECT_EQ(road.core().granted_through, 0);
    EXPECT_GT(log.count("grant 'Flask' (idx 0) failed to place -- receive watermark held for retry"), 1u);

    road.world().set_play_region(received_road::kOpenRegion);
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(120);
    EXPECT_EQ(road.held(7005), 1u);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.saved_cursor(), 2);
}

TEST_F(ReceivedItemsRoad, ItemsWaitWhileTheInventoryPointerIsNotPrimedAfterAWorldEntry) {
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));

    // A warp takes the player out of the world and retires the inventory pointer; the primer
    // holds off for three seconds after the warp request. The world exit unbinds the character
    // with its cursor saved; the entry binds it again.
    road.world().warp(11101950);
    road.send({7002});
    road.frames(30);
    EXPECT_EQ(road.held(7002), 0u);
    EXPECT_EQ(road.saved_cursor(), 1);

    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(120);
    EXPECT_EQ(road.held(7001), 1u);
    EXPECT_EQ(road.held(7002), 1u);
    EXPECT_EQ(road.saved_cursor(), 2);
}

// Session start over a long stream, in the default mode: the reconciler's tables are built off
// the task thread while the binding waits for its verdict (the older path grants nothing
// meanwhile), and every item lands once.
TEST(ReceivedItemsLongStream, SessionStartBuildsItsTablesOffTheFrameAndEveryItemLandsOnce) {
    ::unsetenv("RECONCILE_APPLY");
    ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
    ::setenv("RECONCILE_GRANT_BURST", "100000", 1);
    {
        Road road;
        shared::log::Capture log;
        road.send(std::vector<std::int64_t>(2500, 7002));  // waiting for the connection
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7002) == 2500; }));
        road.frames(60);
        EXPECT_EQ(road.held(7002), 2500u);
        EXPECT_EQ(road.saved_cursor(), 2500);
        EXPECT_TRUE(log.contains("[reconcile] session start: tables of 2500 received item(s) built off the task thread"));
        const auto lines = log.messages();
        const auto at = [&](std::string_view text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
        };
        EXPECT_EQ(log.count("[reattach] identity="), 1u);
        EXPECT_LT(at("[reattach] identity="), at("receive cursor bound: KS save slot 2"));
        EXPECT_TRUE(log.contains("received_through=0 (fresh character)"));
    }
    ::unsetenv("RECONCILE_GRANT_INTERVAL_MS");
    ::unsetenv("RECONCILE_GRANT_BURST");
}

// The same long stream over a store file that neither form reads: the worker only reads it; the
// arming frame moves it aside with its warn line where a short stream's session start has it
// (after the mode lines, before the verdict), and the record written after goes to a new file.
TEST(ReceivedItemsLongStream, AnUnreadableStoreReadOffTheFrameIsKeptAsideInTheSessionStartsOrder) {
    ::unsetenv("RECONCILE_APPLY");
    ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
    ::setenv("RECONCILE_GRANT_BURST", "100000", 1);
    {
        Road road;
        shared::log::Capture log;
        {
            std::ofstream(road.dir / "reconcile.json", std::ios::binary) << "not a store";
        }
        road.send(std::vector<std::int64_t>(2500, 7002));
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7002) == 2500; }));
        road.frames(60);
        EXPECT_EQ(road.held(7002), 2500u);
        const auto lines = log.messages();
        const auto at = [&](std::string_view text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
        };
        ASSERT_NE(at("is unreadable -- kept as"), lines.end());
        EXPECT_LT(at("[reconcile] grant pacing:"), at("is unreadable -- kept as"));
        EXPECT_LT(at("is unreadable -- kept as"), at("[reattach] identity="));
        kestrune_tessary::core::flush_save_writes();
        std::size_t kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(road.dir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("reconcile.json.corrupt-")) {
                ++kept;
                EXPECT_EQ(file_text(entry.path()), "not a store");
            }
        }
        EXPECT_EQ(kept, 1u);
        const auto store = kestrune_tessary::reconcile_io::read_store_file(file_text(road.dir / "reconcile.json"));
        ASSERT_TRUE(store.has_value());
        EXPECT_EQ(store->entries.size(), 1u);
    }
    ::unsetenv("RECONCILE_GRANT_INTERVAL_MS");
    ::unsetenv("RECONCILE_GRANT_BURST");
}

}  // namespace received_items_road_test
