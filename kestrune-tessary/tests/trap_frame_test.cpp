// The trap steps of the overlay frame: the trap queue's fire step, the trap probe's keys, and the
// trap-feel probe with its banner, its two effects and F9's yielding to the camera library.

#include <gtest/gtest.h>

#include <cstdlib>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/trap_frame.hpp"
#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "platform/host/sim/screen.hpp"
#include "platform/os/input.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace trap_frame_test {

namespace kc = kestrune_tessary::core;
namespace probe = kestrune_tessary::trap_feel_probe;

class TrapFrame : public ks_test::HookSim {
protected:
    TrapFrame() : screen(host) {}
    void SetUp() override {
        HookSim::SetUp();
        kestrune_tessary::traps::test_support::reset_process_state();
        probe::test_support::reset_process_state();
        ::unsetenv("KS_TRAP_FEEL_PROBE");
        ::unsetenv("KS_TRAP_PROBE");
        shared::probes::set_from_config({});
        platform::os::input::devices().reset();
        state = h.core(h.config());
        ASSERT_TRUE(state);
        world.set_runes(800);
    }
    void TearDown() override {
        ::unsetenv("KS_TRAP_FEEL_PROBE");
        ::unsetenv("KS_TRAP_PROBE");
        platform::os::input::devices().reset();
        kestrune_tessary::traps::test_support::reset_process_state();
        probe::test_support::reset_process_state();
        HookSim::TearDown();
    }
    std::string last_toast() const { return state->toasts.toasts.empty() ? "" : state->toasts.toasts.back().text; }

    ks_test::sim::SimScreen screen;
    session_test::Harness h;
    session_test::SessionPtr state;
    ks_base::log::Capture log;
};

TEST_F(TrapFrame, BannerOnByDefaultAndBothEffects) {
    kc::trap_frame_steps(state->driver, state->toasts, 0, {.f9 = true});
    EXPECT_TRUE(log.contains("trap-feel probe: ON (default). F9 = nightfall"));
    EXPECT_EQ(screen.requested_time().hour, 0u);
    EXPECT_TRUE(log.contains("trap-feel nightfall: requested 00:00:00"));
    EXPECT_EQ(last_toast(), "PROBE: Nightfall -- it is suddenly midnight");

    kc::trap_frame_steps(state->driver, state->toasts, 100, {.f11 = true});
    EXPECT_TRUE(screen.dark());
    EXPECT_EQ(last_toast(), "PROBE: Blackout -- the lights go out for 2s");
    kc::trap_frame_steps(state->driver, state->toasts, 2599, {});
    EXPECT_TRUE(screen.dark());
    kc::trap_frame_steps(state->driver, state->toasts, 2600, {});
    EXPECT_FALSE(screen.dark());
    EXPECT_TRUE(log.contains("trap-feel blackout: faded back in"));
    EXPECT_EQ(log.count("trap-feel probe: ON"), 1u);
}

TEST_F(TrapFrame, SilencedBannerAndNoEffects) {
    ::setenv("KS_TRAP_FEEL_PROBE", "0", 1);
    kc::trap_frame_steps(state->driver, state->toasts, 0, {.f9 = true, .f11 = true});
    EXPECT_TRUE(log.contains("trap-feel probe: SILENCED by KS_TRAP_FEEL_PROBE=0 / probes.trap_feel=false"));
    EXPECT_FALSE(screen.dark());
    EXPECT_EQ(screen.requested_time().hour, 12u);
}

TEST_F(TrapFrame, F9YieldsToTheCameraLibraryF11StillWorks) {
    platform::os::input::devices().set_module_loaded("ks_tobbin.dll", true);
    kc::trap_frame_steps(state->driver, state->toasts, 0, {.f9 = true, .f11 = true});
    EXPECT_EQ(screen.requested_time().hour, 12u);
    EXPECT_TRUE(screen.dark());
}

TEST_F(TrapFrame, NotInWorldLogsAndShowsNothing) {
    world.leave_world();
    kc::trap_frame_steps(state->driver, state->toasts, 0, {.f11 = true});
    EXPECT_TRUE(log.contains("trap-feel blackout: not in world -- skipped"));
    EXPECT_TRUE(state->toasts.toasts.empty());
    EXPECT_FALSE(screen.dark());
}

TEST_F(TrapFrame, QueuedTrapsAndTheTrapProbeKeysBecomeNotices) {
    ASSERT_TRUE(kestrune_tessary::traps::enqueue_from_item("Trap: Rune Thief", 0));
    kc::trap_frame_steps(state->driver, state->toasts, 16, {});
    EXPECT_EQ(last_toast(), "TRAP: Rune Thief -- half your runes are gone");
    EXPECT_EQ(world.runes(), 400u);

    kc::trap_frame_steps(state->driver, state->toasts, 32, {.f7 = true});
    EXPECT_EQ(world.runes(), 400u) << "the trap probe is off by default";
    ::setenv("KS_TRAP_PROBE", "1", 1);
    kc::trap_frame_steps(state->driver, state->toasts, 48, {.f7 = true});
    EXPECT_EQ(world.runes(), 200u);
}

}  // namespace trap_frame_test
