// The fast-travel gate against the simulated `FieldArea` and its travel menu: a blocked gate is
// pointed at a flag seen open before, every fifth tick, without any event flag being written.

#include <gtest/gtest.h>

#include <cstdlib>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/progression/fast_travel.hpp"
#include "ks_base/log.hpp"

namespace fast_travel_sim_test {

namespace ft = kestrune_tessary::fast_travel;
namespace sim = platform::host::sim;

// Drives the fast-travel tick frame by frame against a simulated field area and checks which gate
// flag the area ends up holding. The fixture sets just the open gate's event flag, so the boss
// gate counts as blocked. A redirect needs a known-good flag first, learned by ticking on an open
// gate or by priming. That flag outlives a test, so the fixture resets it, and the environment
// switch, on both sides.
constexpr std::int32_t kOpenGate = 76500, kBossGate = 76501;

class FastTravel : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        ::unsetenv("KS_NO_FASTTRAVEL_OVERRIDE");
        ft::test_support::reset_process_state();
        flags->set(kOpenGate, true);
    }
    void TearDown() override {
        ::unsetenv("KS_NO_FASTTRAVEL_OVERRIDE");
        ft::test_support::reset_process_state();
        HookSim::TearDown();
    }
    // Callers pass multiples of five, so 5 spans one pass of the gate and 10 spans two.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            ft::tick();
            world.advance_frames(1);
        }
    }
};

TEST_F(FastTravel, ABlockedGateIsRedirectedToTheKnownGoodFlagAndLoggedOnce) {
    ks_base::log::Capture capture;
    world.place_field_area(kBossGate);
    // Two passes with nothing to redirect to: the gate stays as it is and the waiting line appears
    // once.
    ticks(10);
    EXPECT_FALSE(world.travel_menu_opens(*flags));
    EXPECT_EQ(capture.count("no known-good flag observed yet -- WAITING"), 1u);
    EXPECT_EQ(world.field_gate(), kBossGate);

    world.set_field_gate(kOpenGate);
    ticks(5);
    EXPECT_EQ(capture.count("fast-travel: gate open (field flag 76500) — cached as known-good"), 1u);

    // The host puts the boss gate back on every area load: the redirect follows on the fifth tick.
    for (int round = 0; round < 3; ++round) {
        world.set_field_gate(kBossGate);
        ticks(5);
        EXPECT_EQ(world.field_gate(), kOpenGate);
        EXPECT_TRUE(world.travel_menu_opens(*flags));
    }
    // Three redirects happened, yet the line is logged once.
    EXPECT_EQ(capture.count("fast-travel: gate was blocked (field 76501); redirected to known-good flag 76500"), 1u);
    EXPECT_FALSE(flags->get(kBossGate));
}

TEST_F(FastTravel, TheSwitchGatesAndNoGateIsNeverTouched) {
    struct Case {
        const char* value;
        bool redirected;
    };
    // The value switches the override itself: "off", "0" and "false" disable it, while "1" and
    // "yes" leave it on.
    const Case cases[] = {{"off", false}, {"0", false}, {"false", false}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ft::test_support::reset_process_state();
        ::setenv("KS_NO_FASTTRAVEL_OVERRIDE", c.value, 1);
        // Five ticks on the open gate come first, so that an enabled override has a target when
        // the boss gate follows.
        world.place_field_area(kOpenGate);
        ticks(5);
        world.set_field_gate(kBossGate);
        ticks(5);
        EXPECT_EQ(world.field_gate() == kOpenGate, c.redirected);
    }
    ::unsetenv("KS_NO_FASTTRAVEL_OVERRIDE");

    // Gates of 0 or below, and no `FieldArea`: nothing read or written.
    for (const std::int32_t gate : {0, -5}) {
        // The last case left 76500 as known-good, so a redirect would be possible here; the gate's
        // value alone prevents it.
        world.set_field_gate(gate);
        ticks(10);
        EXPECT_EQ(world.field_gate(), gate);
    }
    world.remove_field_area();
    ticks(10);
}

TEST_F(FastTravel, PrimingFillsOnlyAnEmptyFlagAndTheFirstOpenGateReplacesIt) {
    ks_base::log::Capture capture;
    ft::prime(std::vector<std::uint32_t>{0, 76502, 76503});
    // The flag already holds 76502, so this call changes nothing and logs nothing.
    ft::prime(std::vector<std::uint32_t>{76504});
    EXPECT_EQ(ft::test_support::known_good(), 76502);
    EXPECT_EQ(capture.count("fast-travel: primed known-good flag 76502 from startGraces (no flag is ever SET)"), 1u);
    // A gate seen open outranks a primed flag: 76500 replaces 76502.
    world.place_field_area(kOpenGate);
    ticks(5);
    EXPECT_EQ(ft::test_support::known_good(), kOpenGate);
    EXPECT_TRUE(capture.contains("cached as known-good"));
}

}  // namespace fast_travel_sim_test
