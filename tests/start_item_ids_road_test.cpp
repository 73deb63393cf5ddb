// Start items that are no items, end to end: the whole client in the simulated host against the
// test server fixture over loopback, with the seed's slot data naming them as the generator does.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include <boost/algorithm/string/replace.hpp>

#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace start_item_ids_road_test {

using received_road::Road;

constexpr std::uint32_t kStartItem = 0x40000FB0;  // goods
constexpr std::uint32_t kStartGem = 0x80000064;   // a gem: negative as a signed 32-bit number
constexpr std::uint32_t kNoItem = 0xFFFFFFFF;     // what -1 becomes
constexpr std::uint32_t kNoItemToo = 0x30000001;  // category 3: no item either
constexpr std::uint32_t kStartingKit = 0x40000BB8;

std::string room_with_start_items(std::string_view items) {
    std::string text(received_road::kRoom);
    boost::replace_first(text, R"("itemCounts": {"7003": 3})",
                         fmt::format(R"("itemCounts": {{"7003": 3}}, "startItems": {})", items));
    return text;
}

class StartItemIdsRoad : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("RECONCILE_APPLY"); }
    void TearDown() override { ::unsetenv("RECONCILE_APPLY"); }
    ks_base::log::Capture log;
};

// The ids that name no item category are dropped where the slot data is read, with one warning
// each per connection; the real start items (a gem among them, which the slot data gives as a
// negative number) reach the bag once, and the backfill finds every start item it was given in
// the bag, in the first session and after a restart, in the default mode and in the older grant
// path's.
TEST_F(StartItemIdsRoad, StartItemsThatAreNoItemsAreDroppedAtTheReadAndNeverReachTheBag) {
    for (const char* apply : {static_cast<const char*>(nullptr), "none"}) {
        SCOPED_TRACE(fmt::format("RECONCILE_APPLY={}", apply ? apply : "unset"));
        apply ? ::setenv("RECONCILE_APPLY", apply, 1) : ::unsetenv("RECONCILE_APPLY");
        Road road(room_with_start_items(fmt::format("[-1, {}, -2147483548, {}]", kStartItem, kNoItemToo)));
        road.flag_blocks = {{0}, {75}, {76}, {1000}, {10019}};
        road.save.normal = {{kStartingKit, 1}};
        road.launch();
        road.send({7001});
        ASSERT_TRUE(road.frames_until([&] {
            return road.delivered() &&
                   (log.contains("start-item backfill: CONVERGED") || log.contains("start-item backfill: FAILED"));
        })) << "the start items never settled";
        road.frames(300);
        EXPECT_TRUE(log.contains("start-item backfill: CONVERGED -- all 2 startItems present in bag"));

        std::size_t absent_before_restart = 0;
        for (int session = 0; session < 2; ++session) {
            SCOPED_TRACE(session == 0 ? "first session" : "after a restart");
            auto inventory = road.world().inventory();
            EXPECT_EQ(inventory.held(kNoItem), 0u);
            EXPECT_EQ(inventory.held(kNoItemToo), 0u);
            EXPECT_EQ(inventory.held(kStartItem), 1u);
            EXPECT_EQ(inventory.held(kStartGem), 1u);
            EXPECT_EQ(road.held(7001), 1u);
            if (session == 0) {
                absent_before_restart = log.count("startItems absent");
                road.restart();
                ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
                road.frames(600);
            }
        }
        // One warning for each dropped id per connection (two connections), none for the others.
        EXPECT_EQ(log.count("slot_data: `startItems` entry -1 is host id 0xffffffff, whose category 0xf is no item "
                            "category (weapon 0, protector 1, accessory 2, goods 4, gem 8) -- DROPPED"),
                  2u);
        EXPECT_EQ(log.count("slot_data: `startItems` entry 805306369 is host id 0x30000001, whose category 0x3"), 2u);
        EXPECT_EQ(log.count("slot_data: `startItems` entry"), 4u);
        EXPECT_FALSE(log.contains("NOT in the bag")) << "the backfill missed a start item the bag holds";
        EXPECT_EQ(log.count("startItems absent"), absent_before_restart) << "a start item went missing";
        log.clear();
    }
}

}  // namespace start_item_ids_road_test
