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

#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/delivery/reconcile_store.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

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
    ks_base::log::Capture log;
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
    EXPECT_EQ(road.core().receive.granted_through, 0);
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
        ks_base::log::Capture log;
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
        ks_base::log::Capture log;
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
        ASSERT_NE(at("-- kept as"), lines.end());
        EXPECT_LT(at("[reconcile] grant pacing:"), at("-- kept as"));
        EXPECT_LT(at("-- kept as"), at("[reattach] identity="));
        kestrune_tessary::runtime::flush_save_writes();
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

// The road's room with a progressive item: its first tier is a goods of its own, its second a
// consumed one, then the fallback goods for every further copy.
std::string progressive_room() {
    boost::json::value room = boost::json::parse(received_road::kRoom);
    room.at("games").at("Kestrune").at("item_name_to_id").as_object()["Progressive Lamp"] = 7008;
    auto& slot = room.at("players").as_array()[0].as_object()["slot_data"].as_object();
    slot["progressiveGrants"] = boost::json::parse(
        R"({"Progressive Lamp": [{"goods": 4010, "flags": [], "consumed": false},
                                 {"goods": 4011, "flags": [], "consumed": true}]})");
    return boost::json::serialize(room);
}

// Where the older path grants (the reconciler owns neither goods nor ledger), each character
// gets its own progressive tiers: a second character in another save slot starts from the first
// tier, and each goes on from its own count, also after a restart.
TEST(ReceivedItemsProgressive, EachCharacterOfASaveSlotGetsItsOwnTiersFromTheOlderPath) {
    constexpr std::uint32_t kTier1 = 0x40000FAA;
    constexpr std::uint32_t kTier2 = 0x40000FAB;
    constexpr std::uint32_t kFallback = 0x40000B67;
    ::setenv("RECONCILE_APPLY", "none", 1);
    {
        Road road(progressive_room());
        ks_base::log::Capture log;
        const auto held = [&](std::uint32_t id) { return road.world().inventory().held(id); };
        road.launch();
        road.send({7008});
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && held(kTier1) == 1; }));

        road.switch_slot(3);  // a new character
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && held(kTier1) == 1; }));
        road.send({7008});
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && held(kTier2) == 1; }));
        EXPECT_EQ(held(kTier1), 1u);
        EXPECT_EQ(held(kFallback), 0u);

        road.switch_slot(received_road::kSaveSlot);
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && held(kTier2) == 1; }));
        EXPECT_EQ(held(kTier1), 1u);
        EXPECT_EQ(held(kFallback), 0u);

        // Counted again from the stream after a restart, for whichever character binds first.
        road.restart();
        road.switch_slot(3);
        road.send({7008});
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && held(kFallback) == 1; }));
        road.frames(30);
        EXPECT_EQ(held(kTier1), 1u);
        EXPECT_EQ(held(kTier2), 1u);
        EXPECT_EQ(held(kFallback), 1u);
    }
    ::unsetenv("RECONCILE_APPLY");
}

// The item reconciler is released at every world exit. A player who sits at the title menu is
// not told that delivery has not started; one who stays in the world unarmed would be.
TEST(ReceivedItemsTitleMenu, NoDeliveryWarningWhileThePlayerSitsAtTheTitleMenu) {
    ::unsetenv("RECONCILE_APPLY");
    {
        Road road;
        ks_base::log::Capture log;
        road.launch();
        road.send({7001});
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7001) == 1; }));
        ASSERT_TRUE(kestrune_tessary::reconcile_io::is_armed());

        road.save_point();
        road.world().leave_world();
        road.frames(70 * 60);  // seventy seconds at the title menu
        EXPECT_FALSE(kestrune_tessary::reconcile_io::is_armed());
        EXPECT_FALSE(log.contains("delivery SUSPENDED"));
        for (const auto& toast : road.core().toasts.toasts) {
            EXPECT_NE(toast.text, kestrune_tessary::reconcile_io::kDeliveryNotStartedToast);
        }

        road.load_save();
        ASSERT_TRUE(road.frames_until([&] { return kestrune_tessary::reconcile_io::is_armed(); }));
        road.frames(60);
        EXPECT_FALSE(log.contains("delivery SUSPENDED"));
        EXPECT_EQ(road.held(7001), 1u);
    }
}

}  // namespace received_items_road_test
