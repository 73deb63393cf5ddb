// A progressive tier's goods that a run in which the reconciler owned unique goods handed out while
// the older grant path's cursor stood further back, and a next run in which the older path grants
// unique goods, end to end: the whole client in the simulated host against the test server fixture
// over loopback, in lockstep with the network.

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>

#include <cstdlib>
#include <string>

#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace left_goods_road_test {

using received_road::Road;

constexpr std::int64_t kFlask = 7005;
constexpr std::int64_t kLamp = 7008;
// The lamp's first tier: a goods the character holds once.
constexpr std::uint32_t kLampTier = 0x40000FAA;
constexpr std::uint32_t kFlaskGoods = 1073751324;
constexpr std::uint32_t kStartingKit = 0x40000BB8;

std::string lamp_room() {
    std::string text(received_road::kRoom);
    boost::replace_first(text, R"("Flask": 7005},)", R"("Flask": 7005, "Progressive Lamp": 7008},)");
    boost::replace_first(text, R"("itemCounts": {"7003": 3})",
                         R"("itemCounts": {"7003": 3}, "progressiveGrants": {"Progressive Lamp": [{"goods": 4010, "flags": [], "consumed": false}]})");
    return text;
}

struct Mode {
    const char* name;
    const char* apply;
    const char* dry_run;
};

void set_mode(Mode mode) {
    mode.apply ? ::setenv("RECONCILE_APPLY", mode.apply, 1) : ::unsetenv("RECONCILE_APPLY");
    mode.dry_run ? ::setenv("RECONCILE_DRYRUN", mode.dry_run, 1) : ::unsetenv("RECONCILE_DRYRUN");
}

class LeftGoodsRoad : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("RECONCILE_APPLY");
        ::unsetenv("RECONCILE_DRYRUN");
    }
    ks_base::log::Capture log;
};

// The flask cannot be taken while the player stands in the starting region, so the older path's
// cursor holds at it; the reconciler, which owns the unique goods in the `goods` mode, hands out
// the lamp's tier behind it, and the game is quit. The next run, in a mode whose older path grants
// unique goods, walks from the flask on: it gives the flask and not the tier the bag holds.
TEST_F(LeftGoodsRoad, ATierTheReconcilerGaveAheadOfTheOlderPathsCursorIsNotGivenAgainAfterASwitchOfModes) {
    const Mode next_modes[] = {{"none", "none", nullptr},
                               {"flags", "flags", nullptr},
                               {"ledger", "ledger", nullptr},
                               {"dry run", nullptr, "1"}};
    for (const Mode& next : next_modes) {
        SCOPED_TRACE(next.name);
        Road road(lamp_room());
        road.lockstep = true;
        road.save.normal = {{kStartingKit, 1}};
        set_mode({"goods", "goods", nullptr});
        road.launch(received_road::kStartingRegion);
        road.send({kFlask, kLamp});
        ASSERT_TRUE(road.frames_until([&] { return road.world().inventory().held(kLampTier) == 1; }))
            << "the reconciler never handed out the lamp's tier";
        road.frames(120);
        ASSERT_EQ(road.core().receive.granted_through, 0) << "the older path's cursor was to hold at the flask";
        ASSERT_EQ(road.world().inventory().held(kFlaskGoods), 0u);

        set_mode(next);
        road.restart();
        road.world().set_play_region(received_road::kOpenRegion);
        ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.world().inventory().held(kFlaskGoods) == 1; }))
            << "the flask never arrived";
        road.frames(600);
        EXPECT_EQ(road.world().inventory().held(kLampTier), 1u) << "the lamp's tier was given again";
        EXPECT_EQ(road.world().inventory().held(kFlaskGoods), 1u);
        road.shut_down();
        log.clear();
    }
}

}  // namespace left_goods_road_test
