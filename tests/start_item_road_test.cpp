// The seed's start items across runs of different delivery modes, end to end: the whole client in
// the simulated host against the test server fixture over loopback, in a game that has no flag
// block for the client's save marker (the reconciler's record of the character stands in for it).

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace start_item_road_test {

using received_road::Road;

constexpr std::uint32_t kStartItem = 0x40000FB0;
// What every character the game makes carries from the start: a bag that holds something reads as
// loaded.
constexpr std::uint32_t kStartingKit = 0x40000BB8;
// The game's flag blocks without the client's band (75): the marker's writes land nowhere.
const std::vector<platform::host::sim::FlagBlock> kBlocksWithoutBand = {{0}, {60}, {73}, {76}, {1000}, {10019}};
// The same with the band.
const std::vector<platform::host::sim::FlagBlock> kBlocksWithBand = {{0}, {60}, {73}, {75}, {76}, {1000}, {10019}};
// An item the seed maps to no goods: it needs no place in the bag.
constexpr std::int64_t kUnmapped = 7010;

std::string start_item_room() {
    std::string text(received_road::kRoom);
    boost::replace_first(text, R"("itemCounts": {"7003": 3})", R"("itemCounts": {"7003": 3}, "startItems": [1073745840])");
    return text;
}

class StartItemRoad : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
    }
    ks_base::log::Capture log;
};

// A run in which the older grant path delivers the received items places the start item and the
// game quits on that very frame; the next run, in which the reconciler delivers everything, finds
// the start item passed (the record moved on the placing tick) and does not give it again.
TEST_F(StartItemRoad, AStartItemPlacedOnTheLastTickOfARunIsNotGivenAgainByTheNextRunsReconciler) {
    Road road(start_item_room());
    road.flag_blocks = kBlocksWithoutBand;
    road.save.normal = {{kStartingKit, 1}};
    ::setenv("RECONCILE_APPLY", "flags", 1);  // the reconciler owns the flags; the older path the rest
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return log.contains("start-item backfill: grant 0x40000fb0 -> Placed"); }))
        << "the backfill never placed the start item";
    EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);

    // The game quits (saving) right after that frame, and starts again in the default mode.
    ::unsetenv("RECONCILE_APPLY");
    road.restart();
    ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character && road.core().session_start.reconcile_armed; }));
    road.frames(1200);
    EXPECT_EQ(road.world().inventory().held(kStartItem), 1u) << "the start item was given again";
}

// A character the game makes with nothing in its bag, whose bag is full when its start item is
// due, in a run in which the older grant path delivers the received items; meanwhile an item
// arrives that needs no place in the bag (one the seed maps to no goods). Room is made, and the
// next run is in the default mode: the start item arrives, once. (The older path's cursor passed
// the item while nothing held the start items back, and the reconciler resumed from that cursor,
// past them.)
TEST_F(StartItemRoad, ANewCharactersStartItemDueIntoAFullBagArrivesOnceAfterRoomIsMade) {
    std::string room = start_item_room();
    boost::replace_first(room, R"("Flask": 7005})", R"("Flask": 7005, "Charm": 7010})");
    Road road(room);
    road.flag_blocks = kBlocksWithBand;
    ::setenv("RECONCILE_APPLY", "goods", 1);  // the older path delivers the received items
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character && road.core().session_start.reconcile_armed; }));
    road.world().set_inventory_capacity(0);  // nothing in it, and no room
    road.send({kUnmapped});
    road.frames(900);
    EXPECT_EQ(road.world().inventory().held(kStartItem), 0u);

    // Room, and a load; then the game quits and starts again in the default mode.
    road.world().set_inventory_capacity(256);
    road.world().warp(11101950);
    road.frames(600);
    ::unsetenv("RECONCILE_APPLY");
    road.restart();
    ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character && road.core().session_start.reconcile_armed; }));
    EXPECT_TRUE(road.frames_until([&] { return road.world().inventory().held(kStartItem) == 1; }))
        << "the start item never came";
    road.frames(600);
    EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);
}

// A new character's first run is a dry run: the backfill places the start item before any received
// item reaches it (the cursor stays at 0), and the dry run leaves neither marker nor record. The
// next run, in a mode in which the reconciler delivers the ledger, finds the older path's cursor
// of the character and does not take it for a new one: the start item is not given again.
TEST_F(StartItemRoad, AStartItemADryRunsBackfillPlacedIsNotGivenAgainByTheNextRunsReconciler) {
    // The game's flag blocks with the band (75) of the client's save marker.
    const std::vector<platform::host::sim::FlagBlock> with_band = {{0}, {60}, {73}, {75}, {76}, {1000}, {10019}};
    struct Case {
        const char* name;
        const char* apply;  // the next run's; nullptr: unset, the default
    };
    const Case cases[] = {{"the default", nullptr}, {"ledger", "ledger"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road(start_item_room());
        road.lockstep = true;
        road.flag_blocks = with_band;
        road.save.normal = {{kStartingKit, 1}};
        ::unsetenv("RECONCILE_APPLY");
        ::setenv("RECONCILE_DRYRUN", "1", 1);
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return log.contains("start-item backfill: grant 0x40000fb0 -> Placed"); }))
            << "the backfill never placed the start item";
        road.frames(120);
        EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);
        EXPECT_EQ(road.saved_cursor(), 0);
        // A dry run writes neither the reconciler's store nor the band.
        EXPECT_FALSE(std::filesystem::exists(road.dir / "reconcile.json"));

        ::unsetenv("RECONCILE_DRYRUN");
        c.apply ? ::setenv("RECONCILE_APPLY", c.apply, 1) : ::unsetenv("RECONCILE_APPLY");
        road.restart();
        ASSERT_TRUE(road.frames_until([&] { return road.core().receive.bound_character && road.core().session_start.reconcile_armed; }));
        road.frames(1200);
        EXPECT_EQ(road.world().inventory().held(kStartItem), 1u) << "the start item was given again";

        // What comes next still arrives once.
        road.send({7001});
        EXPECT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7001) == 1; }));
        road.frames(120);
        EXPECT_EQ(road.world().inventory().held(kStartItem), 1u);
        road.shut_down();
        log.clear();
    }
}

}  // namespace start_item_road_test
