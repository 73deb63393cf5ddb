// Map publishing from the mod's overlay frame, drawn headlessly over a session connected to the
// test server fixture, against the map-engine library's stand-in: it starts when connected and in
// the world, repeats once a second, and withdraws once on disconnect and at world exit.

#include <string>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/overlay/map_publishing.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "session_support.hpp"
#include "shared/error_display.hpp"
#include "shared/lib.hpp"
#include "shared/overlay.hpp"
#include "standin_loader.hpp"

namespace map_publishing_session_test {


// Moves on one character after a match, so overlapping matches count too: "aa" is found twice in
// "aaa". The needles used in this file do not overlap themselves.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Owns the whole chain from test server to renderer. A test changes the session through core,
// draws frames, and reads from the engine's log what publishing did; the fake clock in h moves
// only when a test advances it.
class MapPublishingSession : public ::testing::Test {
protected:
    void SetUp() override {
        shared::GameServices services;
        services.no_player = [] { return true; };
        shared::set_game_services(std::move(services));
        h.start_server();
        auto built = h.core(h.config());
        // The raw pointer is taken before ownership moves into the handle below. It stays usable
        // until TearDown resets the handle.
        core = built.get();
        ASSERT_TRUE(session_test::Harness::connect(*core));
        handle = shared::CoreHandle(std::move(built));
        auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), handle);
        loop->overlay()->connect_prompted = true;
        hook = std::make_unique<platform::gfx::GraphicsHook>();
        ASSERT_TRUE(hook->install(std::move(loop)).has_value());
        // The renderer is built on the hook by reference, so the hook has to exist first and go
        // last.
        renderer = std::make_unique<platform::gfx::HeadlessRenderer>(
            *hook, platform::gfx::RendererOptions{.display_width = 1600, .display_height = 900});
        if (auto reset = mfg.control<void (*)()>("mfg_standin_reset")) reset();
    }
    // Takes things down in reverse: the renderer uses the hook, and the hook owns the display that
    // was given a copy of the handle. The game services are process-wide and are emptied so that
    // the next test does not inherit them.
    void TearDown() override {
        renderer.reset();
        hook.reset();
        handle.reset();
        shared::set_game_services({});
    }
    // Draws one frame at a time so that a failure points at the frame that was not drawn. The
    // assertion leaves this helper, not the calling test.
    void frames(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(renderer->run_frames(1), 1u);
    }
    std::string calls() { return mfg.take_calls("mfg_standin_take_calls"); }

    session_test::Harness h;
    session_test::Session* core = nullptr;
    shared::CoreHandle handle;
    std::unique_ptr<platform::gfx::GraphicsHook> hook;
    std::unique_ptr<platform::gfx::HeadlessRenderer> renderer;
    standin_loader::LoadedStandin mfg{"mfg", "MapForGleaners.dll"};
};

TEST_F(MapPublishingSession, PublishesEachSecondAndWithdrawsOnce) {
    // This target is what turns up below as the single colour entry [1,10010,1].
    core->seed.progression_targets = {9001};  // one orange lot
    frames(2);
    EXPECT_EQ(calls(), "") << "nothing before the player is in the world";

    core->world.in_world = true;
    // Three frames at an unmoved clock still give one send of each kind, so the repeat is paced by
    // time and not by frames.
    frames(3);
    auto sent = calls();
    EXPECT_EQ(count_of(sent, "lot_styles abi=1 entries=set count=1 ttl=3000 [1,10010,1]"), 1u) << sent;
    EXPECT_EQ(count_of(sent, "check_states"), 1u) << sent;
    EXPECT_TRUE(core->view.lot_style_state.published);
    EXPECT_EQ(core->view.lot_style_state.status, std::string(kestrune_tessary::core::kColorsActiveStatus));

    // One second is enough for the next repeat, and again the second frame adds nothing.
    h.clock.advance(std::chrono::milliseconds(1000));
    frames(2);
    sent = calls();
    EXPECT_EQ(count_of(sent, "lot_styles"), 1u) << sent;
    EXPECT_EQ(count_of(sent, "check_states"), 1u) << sent;

    // World exit: one withdrawal of each, then nothing while out of the world.
    kestrune_tessary::core::world_exit(kestrune_tessary::core::seed_reset_parts(*core), core->save, core->world,
                                      [&] { kestrune_tessary::core::unbind_receive_cursor(*core); });
    // The first frame after the exit withdraws and the second must stay silent.
    frames(2);
    sent = calls();
    EXPECT_EQ(count_of(sent, "lot_styles abi=1 entries=null count=0 ttl=0"), 1u) << sent;
    // Two in total: one withdrawal for the lot styles and one for the check states.
    EXPECT_EQ(count_of(sent, "ttl=0"), 2u) << sent;
    EXPECT_FALSE(core->view.lot_style_state.published);

    // Back in the world, then the connection ends: withdrawn once.
    core->world.in_world = true;
    // The clock moves so that this frame publishes again; without something published there would
    // be nothing to withdraw when the connection ends.
    h.clock.advance(std::chrono::milliseconds(1000));
    frames(1);
    (void)calls();
    h.server->close();
    // The close has to travel to the client, so the session is pumped until its driver notices.
    // Drawing earlier could still find it connected.
    ASSERT_TRUE(session_test::Harness::pump_until(*core, [&] { return !core->driver.connected(); }));
    frames(3);
    sent = calls();
    EXPECT_EQ(count_of(sent, "ttl=0"), 2u) << sent;
    // The player is still in the world here, so it is the lost connection alone that stops the
    // publishing.
    EXPECT_EQ(count_of(sent, "ttl=3000"), 0u) << sent;
}

TEST_F(MapPublishingSession, TurningColoursOffWithdrawsInTheSameFrame) {
    core->seed.progression_targets = {9001};
    core->world.in_world = true;
    frames(2);
    (void)calls();
    // The clock is not advanced after this change, so the withdrawal one frame later shows that it
    // does not wait for the one-second repeat.
    core->view.color_map_pins = false;
    frames(1);
    auto sent = calls();
    EXPECT_EQ(count_of(sent, "lot_styles abi=1 entries=null count=0 ttl=0"), 1u) << sent;
    // The status goes back to no text at all rather than keeping the line about active colours.
    EXPECT_EQ(core->view.lot_style_state.status, std::nullopt);
}

}  // namespace map_publishing_session_test
