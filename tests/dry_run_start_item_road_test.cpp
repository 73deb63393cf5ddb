// A dry run of the reconciler followed by a run in which it delivers the ledger, end to end: the
// whole client in the simulated host against the test server fixture over loopback.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "received_road.hpp"
#include "shared/log.hpp"

namespace dry_run_start_item_road_test {

using received_road::Road;

constexpr std::uint32_t kStartItem = 0x40000FB0;
constexpr std::uint32_t kStartingKit = 0x40000BB8;

class DryRunStartItemRoad : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
    }
    shared::log::Capture log;
};

// A new character's first run is a dry run: its older grant path places the start item before any
// item is received (the cursor stays at 0) and stamps no marker. The next run, in which the
// reconciler delivers the ledger, must not take the character for a new one and give the start
// item again, whether or not the game has the marker's flag block.
TEST_F(DryRunStartItemRoad, AStartItemPlacedInADryRunIsNotGivenAgainByTheNextRunsReconciler) {
    struct Case {
        bool band;
        const char* next_apply;  // nullptr: the default mode
    };
    const Case cases[] = {{false, nullptr}, {true, nullptr}, {false, "ledger"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} the marker's block, next run RECONCILE_APPLY={}", c.band ? "with" : "without",
                                 c.next_apply ? c.next_apply : "unset"));
        std::string room(received_road::kRoom);
        boost::replace_first(room, R"("itemCounts": {"7003": 3})",
                             fmt::format(R"("itemCounts": {{"7003": 3}}, "startItems": [{}])", kStartItem));
        Road road(room);
        road.flag_blocks = c.band ? std::vector<platform::host::sim::FlagBlock>{{0}, {75}, {76}, {1000}, {10019}}
                                  : std::vector<platform::host::sim::FlagBlock>{{0}, {76}, {1000}, {10019}};
        road.save.normal = {{kStartingKit, 1}};
        ::unsetenv("RECONCILE_APPLY");
        ::setenv("RECONCILE_DRYRUN", "1", 1);
        road.launch();
        ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kStartItem) != 0; }))
            << "the dry run never placed the start item";
        road.frames(300);

        road.shut_down();
        ::unsetenv("RECONCILE_DRYRUN");
        c.next_apply ? ::setenv("RECONCILE_APPLY", c.next_apply, 1) : ::unsetenv("RECONCILE_APPLY");
        road.launch();
        road.send({7001});
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.held(7001) == 1; }));
        road.frames(600);
        EXPECT_EQ(road.world().inventory().held(kStartItem), 1u) << "the start item was given again";
        EXPECT_EQ(road.held(7001), 1u);
        road.shut_down();
    }
}

}  // namespace dry_run_start_item_road_test
