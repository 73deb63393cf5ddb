// The expansion blessing's options through a session's slot-data application: the mode, the cap
// and the floor rows, with malformed values read as their defaults.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace lothe_blessing_session_test {

namespace kc = kestrune_tessary::core;
using session_test::Harness;

class BlessingSession : public session_test::SlotDataSession {
protected:
    // The blessing's state and level are process-wide, so they are put back for the tests that
    // follow.
    void TearDown() override {
        kestrune_tessary::lothe_blessing::reset_for_test();
        kestrune_tessary::upgrades::set_global_blessing_level(0);
    }
};

TEST_F(BlessingSession, ModeCapAndFloorRows) {
    // The entries include one that is too short, one that is no array, a fractional level and a
    // negative bound. Two buckets remain of the five, so a bad entry does not cost the whole
    // table.
    apply(R"({"options": {"global_lothewood_blessing": 2}, "lotheBlessingCap": 25,
              "dlcLothewoodFloorRanges": [[61000, 61999, 4], [1, 2], "x", [62000, 62999, 6.5], [-5, 5, 3]]})");
    EXPECT_EQ(kestrune_tessary::upgrades::global_blessing_level(), 2u);
    EXPECT_TRUE(log.contains("global_lothe_blessing: ENABLED"));
    EXPECT_TRUE(log.contains("global_lothe_blessing: DLC blessing-floor buckets = 2"));
}

TEST_F(BlessingSession, AFloatModeIsOff) {
    // 1.0 equals 1 as a number but is a JSON double, and the mode takes integers only, so it falls
    // back to off. A floor table that is no array gives zero buckets.
    apply(R"({"options": {"global_lothewood_blessing": 1.0}, "dlcLothewoodFloorRanges": 7})");
    EXPECT_EQ(kestrune_tessary::upgrades::global_blessing_level(), 0u);
    EXPECT_TRUE(log.contains("global_lothe_blessing: off"));
    EXPECT_TRUE(log.contains("global_lothe_blessing: DLC blessing-floor buckets = 0"));
}

}  // namespace lothe_blessing_session_test
