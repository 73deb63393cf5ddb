// The trap steps of the overlay frame, drawn headlessly through the overlay shell over a session
// as start-up builds it (its own registrations in the frame's slots): the trap queue's fire step,
// the trap probe's keys, and the trap-feel probe with its banner, its two effects and F9's
// yielding to the camera library.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/gameplay/trap_feel_probe.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/host/sim/screen.hpp"
#include "platform/os/input.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "shared/error_display.hpp"
#include "shared/lib.hpp"
#include "shared/overlay.hpp"
#include "shared/probes.hpp"

namespace trap_frame_test {

namespace probe = kestrune_tessary::trap_feel_probe;
namespace keys = platform::gfx::keys;

// Joins the simulated game of HookSim with a session in the overlay shell, so that a key press
// travels the whole way: renderer, overlay frame, probe, game. Time comes from the harness clock
// and moves only through later().
class TrapFrame : public ks_test::HookSim {
protected:
    TrapFrame() : screen(host) {}
    // The base comes first because it provides the world used below. Probe state, environment
    // variables and input devices belong to the process and outlive a test, so they are cleared
    // here and again in TearDown.
    void SetUp() override {
        HookSim::SetUp();
        kestrune_tessary::traps::test_support::reset_process_state();
        probe::test_support::reset_process_state();
        ::unsetenv("KS_TRAP_FEEL_PROBE");
        ::unsetenv("KS_TRAP_PROBE");
        shared::probes::set_from_config({});
        platform::os::input::devices().reset();
        kestrune_tessary::core::test_support::reset_overlay_frame_services();
        // An amount that halves evenly twice: 800, 400, 200.
        world.set_runes(800);
    }
    // The shell and the session go before the simulated game, which HookSim takes down last.
    void TearDown() override {
        renderer_.reset();
        hook_.reset();
        handle_.reset();
        ::unsetenv("KS_TRAP_FEEL_PROBE");
        ::unsetenv("KS_TRAP_PROBE");
        platform::os::input::devices().reset();
        kestrune_tessary::traps::test_support::reset_process_state();
        probe::test_support::reset_process_state();
        HookSim::TearDown();
    }

    // The session inside the overlay shell; its frames draw the mod's overlay.
    void install() {
        // An ASSERT here leaves only this helper, not the test that called it. Settings that have
        // to be there from the start, such as an environment variable or a loaded module, are made
        // before the call.
        auto built = harness.core(harness.config());
        ASSERT_TRUE(built);
        core_ = built.get();
        handle_ = shared::CoreHandle(std::move(built));
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), handle_);
        loop->overlay()->connect_prompted = true;  // no connection form over the menu bar
        hook_ = std::make_unique<platform::gfx::GraphicsHook>();
        ASSERT_TRUE(hook_->install(std::move(loop)).has_value());
        renderer_ = std::make_unique<platform::gfx::HeadlessRenderer>(
            *hook_, platform::gfx::RendererOptions{.display_width = 1600, .display_height = 900});
    }
    // Draws frames without moving the clock, and prints the renderer's error if a frame was not
    // drawn.
    void frames(int n = 1) {
        for (int i = 0; i < n; ++i) EXPECT_EQ(renderer_->run_frames(1), 1u) << renderer_->escaped_error().value_or("");
    }
    // Two frames follow the key, so that the press is seen and what it caused is drawn.
    void press(int key) {
        renderer_->key_press(key);
        frames(2);
    }
    void later(std::chrono::milliseconds by) { harness.clock.advance(by); }
    // The newest toast is at the back; an empty string means there is none.
    std::string last_toast() const { return core_->toasts.toasts.empty() ? "" : core_->toasts.toasts.back().text; }

    ks_test::sim::SimScreen screen;
    session_test::Harness harness;
    session_test::Session* core_ = nullptr;
    shared::CoreHandle handle_;
    std::unique_ptr<platform::gfx::GraphicsHook> hook_;
    std::unique_ptr<platform::gfx::HeadlessRenderer> renderer_;
    ks_base::log::Capture log;
};

// The screen comes back 2500 ms after the blackout: still dark at 2400, clear at 2400 + 200 =
// 2600. Both effects act on the simulated screen, while the toast and the log tell the player and
// the maintainer.
TEST_F(TrapFrame, BannerOnByDefaultAndBothEffects) {
    install();
    press(keys::function_key(9));
    EXPECT_TRUE(log.contains("trap-feel probe: ON (default). F9 = nightfall"));
    EXPECT_EQ(screen.requested_time().hour, 0u);
    EXPECT_TRUE(log.contains("trap-feel nightfall: requested 00:00:00"));
    EXPECT_EQ(last_toast(), "PROBE: Nightfall -- it is suddenly midnight");

    press(keys::function_key(11));
    EXPECT_TRUE(screen.dark());
    EXPECT_EQ(last_toast(), "PROBE: Blackout -- the lights go out for 2s");
    later(std::chrono::milliseconds(2400));
    frames();
    EXPECT_TRUE(screen.dark());
    later(std::chrono::milliseconds(200));
    frames();
    EXPECT_FALSE(screen.dark());
    EXPECT_TRUE(log.contains("trap-feel blackout: faded back in"));
    // Many frames and two key presses later, the banner has still been logged only once.
    EXPECT_EQ(log.count("trap-feel probe: ON"), 1u);
}

TEST_F(TrapFrame, SilencedBannerAndNoEffects) {
    ::setenv("KS_TRAP_FEEL_PROBE", "0", 1);
    install();
    // Both keys are pressed and neither may act: the hour stays at the screen's starting 12, where
    // nightfall would have asked for 0.
    press(keys::function_key(9));
    press(keys::function_key(11));
    EXPECT_TRUE(log.contains("trap-feel probe: SILENCED by KS_TRAP_FEEL_PROBE=0 / probes.trap_feel=false"));
    EXPECT_FALSE(screen.dark());
    EXPECT_EQ(screen.requested_time().hour, 12u);
}

TEST_F(TrapFrame, F9YieldsToTheCameraLibraryF11StillWorks) {
    // Only F9 is given up when this module is loaded, so the hour stays at 12 while F11 still
    // darkens the screen.
    platform::os::input::devices().set_module_loaded("ks_tobbin.dll", true);
    install();
    press(keys::function_key(9));
    press(keys::function_key(11));
    EXPECT_EQ(screen.requested_time().hour, 12u);
    EXPECT_TRUE(screen.dark());
}

// Outside the world the key is answered in the log alone. A toast would announce an effect that
// did not happen.
TEST_F(TrapFrame, NotInWorldLogsAndShowsNothing) {
    world.leave_world();
    install();
    press(keys::function_key(11));
    EXPECT_TRUE(log.contains("trap-feel blackout: not in world -- skipped"));
    EXPECT_TRUE(core_->toasts.toasts.empty());
    EXPECT_FALSE(screen.dark());
}

// A queued trap and a probe key act on the same runes, so the amounts tell which of them fired:
// 800 to 400 by the queue, no change while the probe is off, then 400 to 200 by the key.
TEST_F(TrapFrame, QueuedTrapsAndTheTrapProbeKeysBecomeNotices) {
    install();
    ASSERT_TRUE(kestrune_tessary::traps::enqueue_from_item("Trap: Rune Thief", 0));
    later(std::chrono::milliseconds(16));
    frames();
    EXPECT_EQ(last_toast(), "TRAP: Rune Thief -- half your runes are gone");
    EXPECT_EQ(world.runes(), 400u);

    press(keys::function_key(7));
    EXPECT_EQ(world.runes(), 400u) << "the trap probe is off by default";
    ::setenv("KS_TRAP_PROBE", "1", 1);
    // The variable was set while the session was running, and the probe obeys it without a new
    // install().
    later(std::chrono::milliseconds(16));
    press(keys::function_key(7));
    EXPECT_EQ(world.runes(), 200u);
}

}  // namespace trap_frame_test
