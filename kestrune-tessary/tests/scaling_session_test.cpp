// Enemy scaling and rune rewards configured by the slot-data application of a session connected
// to the test server fixture; the "scaling_ceiling" feature follows the seed's ceiling.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/slot_data_apply.hpp"
#include "kestrune_tessary/gameplay/rune_rewards.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace scaling_session_test {

namespace kc = kestrune_tessary::core;
using session_test::Harness;

// Starts from the shared sample room and swaps in new slot data for its first player. The text
// must be valid JSON, since parse throws on anything else, and at(0) throws if the room has no
// players.
fixture::RoomSpec room_with_slot_data(std::string_view slot_data) {
    auto room = session_test::sample_room();
    room.players.at(0).slot_data = boost::json::parse(slot_data);
    return room;
}

class ScalingSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Scaling and rune rewards keep their state behind free functions, outside the fixture, so
        // both are reset before and after a test to stop one seed leaking into the next.
        kestrune_tessary::scaling::reset_for_test();
        kestrune_tessary::rune_rewards::reset_for_test();
    }
    void TearDown() override {
        kestrune_tessary::scaling::reset_for_test();
        kestrune_tessary::rune_rewards::reset_for_test();
    }
    // Runs the whole path: serve the room, connect a core, apply the slot data, then do the
    // handshake. The ASSERT leaves this helper but not the calling test, so a failed connection
    // also shows up as missing log lines there.
    void apply(std::string_view slot_data) {
        h.start_server(room_with_slot_data(slot_data));
        state = h.core(h.config());
        ASSERT_TRUE(state && Harness::connect(*state));
        kc::TickFrame frame;
        if (auto* client = kc::connected_client(*state)) frame.room_seed = client->seed_name;
        session_test::apply_slot_data(*state, frame);
        // Comes after the slot data is applied, because the handshake compares the features the
        // seed declares with those that configuring has armed.
        kc::feature_handshake_phase(kc::tick_context(*state), state->seed, state->bingo, state->tobbin);
    }
    Harness h;
    session_test::SessionPtr state;
    ks_base::log::Capture log;
};

TEST_F(ScalingSession, ACeilingBelowTheTopArmsTheFeature) {
    // The highest target, 8, comes from the range entry and not from the keyed region. The 7.0
    // ceiling ends the band at tier 15 (6.88x), below the top tier's 7.42x, which is what arms the
    // declared feature.
    apply(R"({"requiresClientFeatures": ["scaling_ceiling"],
              "options": {"completion_scaling": 1, "completion_scaling_ceiling": 7.0, "scale_rune_rewards": true,
                          "coop_difficulty": 2},
              "regionSphereTargets": {"61000": 4}, "regionSphereTargetRanges": [[62000, 62099, 8]]})");
    EXPECT_TRUE(log.contains("enemy-scaling: enabled (Geographic), 2 region targets, max 8, band = tier 0 (1.14x HP / "
                             "1.10x atk) .. tier 15 (6.88x HP / 3.64x atk)"));
    EXPECT_TRUE(log.contains("rune-reward-scaling: enabled"));
    EXPECT_TRUE(log.contains("runes: UNREADABLE at connect -- GameDataMan is down (main menu or mid-load)"));
    EXPECT_TRUE(log.contains("feature-handshake: 1 declared, 1 armed as declared, 0 declared-but-dark"));
    EXPECT_EQ(kestrune_tessary::scaling::overlay_status(62050),
              "This spot is not part of a scaled region; enemies here are unchanged");
}

TEST_F(ScalingSession, ScalingOffLeavesTheFeatureDark) {
    // The targets are present but the option is 0.0, so scaling stays off and the declared feature
    // is reported as not armed.
    apply(R"({"requiresClientFeatures": ["scaling_ceiling"], "options": {"completion_scaling": 0.0},
              "regionSphereTargets": {"61000": 4}})");
    EXPECT_TRUE(log.contains("enemy-scaling: DISABLED for this seed (completion_scaling is off)"));
    EXPECT_TRUE(log.contains("rune-reward-scaling: disabled"));
    EXPECT_TRUE(log.contains("feature-handshake: DECLARED but NOT ARMED: scaling_ceiling."));
    // With scaling off there is no status at all, unlike the "not part of a scaled region" text
    // that an enabled seed gives.
    EXPECT_EQ(kestrune_tessary::scaling::overlay_status(61000), std::nullopt);
}

}  // namespace scaling_session_test
