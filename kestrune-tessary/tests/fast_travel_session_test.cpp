// The fast-travel gate's known-good flag primed by a session's slot-data application from the
// seed's start graces.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/progression/fast_travel.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace fast_travel_session_test {

namespace kc = kestrune_tessary::core;
using session_test::Harness;

// Each test applies slot data through the session fixture and then reads back the known-good flag
// of the fast-travel gate. That flag belongs to the process rather than to the session, so it is
// reset before and after each test.
class FastTravelSession : public session_test::SlotDataSession {
protected:
    void SetUp() override { kestrune_tessary::fast_travel::test_support::reset_process_state(); }
    void TearDown() override { kestrune_tessary::fast_travel::test_support::reset_process_state(); }
};

TEST_F(FastTravelSession, TheFirstStartGraceIsTheKnownGoodFlag) {
    // The leading 0 is passed over as no flag, so 76502 is primed and 76503 goes unused.
    apply(R"({"startGraces": [0, 76502, 76503]})");
    ASSERT_TRUE(state->seed.slot_data_applied);
    EXPECT_EQ(kestrune_tessary::fast_travel::test_support::known_good(), 76502);
    EXPECT_EQ(log.count("fast-travel: primed known-good flag 76502 from startGraces (no flag is ever SET)"), 1u);
}

TEST_F(FastTravelSession, NoStartGracesLeavesNoKnownGoodFlag) {
    // An empty list primes nothing: 0 means that no flag is held.
    apply(R"({"startGraces": []})");
    EXPECT_EQ(kestrune_tessary::fast_travel::test_support::known_good(), 0);
}

}  // namespace fast_travel_session_test
