// Respec on the simulated host: every refusal in its order, the rebirth menu watched from opening
// to verification, and the ways it ends badly (a world change, no opening, a stuck callback).

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/core/command.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/talk.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace respec_test {

namespace respec = kestrune_tessary::respec;
namespace esd_probe = kestrune_tessary::esd_probe;
namespace sim = platform::host::sim;
using respec::Observation;
using respec::WatchEvent;
using respec::WatchState;

// Drives watch_step without the host: every row builds a fresh watch, feeds it one observation at
// one time, and compares the new state, the hold and the event. The times are in milliseconds,
// which puts both sides of each limit in reach without running frames.
TEST(RespecWatch, StepTable) {
    using S = WatchState;
    using O = Observation;
    struct Row {
        S state;
        // Not the same as RespecHold. The later tests see RespecHold set in Open and Closed, while
        // this field is false in those rows. It matters in Failed, where it records that a menu or
        // callback is still live and the effects must stay held.
        bool held;
        // Zero in every row, so now is also the time spent in the state: 4999 keeps Requested
        // waiting and 5000 fails it, because the limit is inclusive.
        std::uint64_t since;
        O observation;
        std::uint64_t now;
        S next;
        bool next_held;
        // Empty means the step is silent: either nothing changed, or the state moved without
        // anything to report, as when Open becomes Closing or Closed becomes Idle.
        std::optional<WatchEvent> event;
    };
    // The rows for one state differ in observation or time alone. A clean close after 5000 ms in
    // Requested fails with no hold, while a pending callback at the same moment fails with the
    // hold kept. Failed has no way out by observation: a later Open or ClosedPending sets its hold
    // again, and ClosedClean or WorldChanged drops it.
    const Row rows[] = {
        {S::Requested, false, 0, O::WorldChanged, 10, S::Failed, false, WatchEvent::Interrupted},
        {S::Closed, false, 0, O::WorldChanged, 10, S::Failed, false, WatchEvent::Interrupted},
        {S::Failed, true, 0, O::WorldChanged, 10, S::Failed, false, std::nullopt},
        {S::Requested, false, 0, O::Open, 10, S::Open, false, WatchEvent::Opened},
        {S::Requested, false, 0, O::ClosedClean, 4999, S::Requested, false, std::nullopt},
        {S::Requested, false, 0, O::ClosedClean, 5000, S::Failed, false, WatchEvent::OpenNotConfirmed},
        {S::Requested, false, 0, O::ClosedPending, 5000, S::Failed, true, WatchEvent::OpenNotConfirmed},
        {S::Open, false, 0, O::ClosedClean, 10, S::Closed, false, WatchEvent::Retired},
        {S::Closing, false, 0, O::ClosedClean, 10, S::Closed, false, WatchEvent::Retired},
        {S::Open, false, 0, O::ClosedPending, 10, S::Closing, false, std::nullopt},
        {S::Closing, false, 0, O::ClosedPending, 4999, S::Closing, false, std::nullopt},
        {S::Closing, false, 0, O::ClosedPending, 5000, S::Failed, true, WatchEvent::CleanupNotConfirmed},
        {S::Closing, false, 0, O::Open, 10, S::Open, false, std::nullopt},
        {S::Closed, false, 0, O::Open, 10, S::Open, false, std::nullopt},
        {S::Closed, false, 0, O::ClosedClean, 1999, S::Closed, false, std::nullopt},
        {S::Closed, false, 0, O::ClosedClean, 2000, S::Idle, false, std::nullopt},
        {S::Failed, false, 0, O::Open, 10, S::Failed, true, std::nullopt},
        {S::Failed, false, 0, O::ClosedPending, 10, S::Failed, true, std::nullopt},
        {S::Failed, true, 0, O::ClosedClean, 10, S::Failed, false, std::nullopt},
        {S::Idle, false, 0, O::Open, 10, S::Idle, false, std::nullopt},
    };
    for (const auto& r : rows) {
        respec::RespecWatch watch{r.state, r.held, r.since};
        // The step changes the watch in place and returns just the event, so both have to be
        // checked.
        const auto event = respec::watch_step(watch, r.observation, r.now);
        const auto where = ::testing::Message() << "state " << int(r.state) << " obs " << int(r.observation) << " at "
                                                << r.now;
        EXPECT_EQ(watch.state, r.next) << where;
        EXPECT_EQ(watch.held, r.next_held) << where;
        EXPECT_EQ(event, r.event) << where;
    }
    // A pending callback in the cool-down starts the cool-down again.
    respec::RespecWatch watch{S::Closed, false, 0};
    // Moves the start of the cool-down to 1500. At 3000 only 1500 ms have passed, short of the
    // 2000 needed, so the watch stays Closed; at 3600 it is 2100 ms and the watch becomes Idle.
    // Counted from 0, the step at 3000 would already have ended it.
    respec::watch_step(watch, O::ClosedPending, 1500);
    respec::watch_step(watch, O::ClosedClean, 3000);
    EXPECT_EQ(watch.state, S::Closed);
    respec::watch_step(watch, O::ClosedClean, 3600);
    EXPECT_EQ(watch.state, S::Idle);
}

// A character that has stood in the world long enough, with every host record the respec reads.
class RespecSim : public ks_test::HookSim {
protected:
    // The simulated records attach to the host and world of the base class, which are constructed
    // before these members and destroyed after them.
    RespecSim() : game_man(host), session(host), talk(world) {}

    void SetUp() override {
        HookSim::SetUp();
        // The respec and probe state is process-wide. Without the resets here and in TearDown, a
        // Failed state or a hold left by one test would refuse the requests of the next.
        respec::test_support::reset();
        esd_probe::test_support::reset();
        esd_probe::install();
        frames(150);  // 2.5 s in the world
    }
    void TearDown() override {
        respec::test_support::reset();
        esd_probe::test_support::reset();
        HookSim::TearDown();
    }

    // One respec step follows each simulated frame, at 60 frames a second. The counts in the tests
    // are therefore times: 125 frames are about 2083 ms, just past the 2000 ms cool-down, and 301
    // are about 5017 ms, just past the 5000 ms limit.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            world.advance_frames(1);
            respec::run();
        }
    }
    // Requests a respec and runs one frame; the status line it left, if any.
    std::optional<std::string> request() {
        // The flag is only a request; the run in the next frame checks and answers it. An empty
        // result means it was accepted, since a refusal leaves its text as the notice.
        respec::RespecRequested.store(true);
        frames(1);
        return respec::take_pending_notice();
    }
    void open_menu() {
        ASSERT_EQ(request(), std::nullopt);
        EXPECT_TRUE(talk.rebirth_menu_open());
        // The frame that sends the command does not yet report the menu as open. A second one is
        // needed for the watch to observe it and go from Requested to Open.
        frames(1);
        ASSERT_EQ(respec::test_support::watch_state(), WatchState::Open);
    }

    sim::SimGameMan game_man;
    sim::SimSessionManager session;
    sim::SimTalk talk;
};

TEST_F(RespecSim, EachRefusalInOrderChangesNothing) {
    struct Step {
        const char* expected;
        std::function<void()> cause;
        std::function<void()> mend;
    };
    // Listed in the order of the checks, and the loop depends on it: a step out of place would
    // meet another step's text. The conversation has no setter to end it, so its mend lets 121
    // frames pass, a little over two seconds.
    const std::vector<Step> steps{
        {"Wait until you are alive before respeccing.", [&] { world.set_hp(0); }, [&] { world.set_hp(500); }},
        {"Dismount before respeccing.", [&] { world.set_riding(false, true); }, [&] { world.set_riding(false, false); }},
        {"Wait until travel has finished.", [&] { game_man.set_travelling(true); },
         [&] { game_man.set_travelling(false); }},
        {"Respec is unavailable during game multiplayer.", [&] { session.set_words(0, 3); },
         [&] { session.set_words(0, 0); }},
        {"Respec is unavailable during a boss fight.", [&] { world.set_boss_fight_word(47100001); },
         [&] { world.set_boss_fight_word(0); }},
        {"Finish the current conversation, then try again.", [&] { talk.command(1000, std::int32_t{1}, {}); },
         [&] { frames(121); }},
        {"Close the current game menu before respeccing.", [&] { talk.script_query(25, {36}, 1); },
         [&] { talk.script_query(25, {36}, 0); }},
        {"Move away from enemies before respeccing.", [&] { talk.script_query(0, {0}, 1); },
         [&] { talk.script_query(0, {0}, 0); }},
    };
    // With every cause at once, each mend uncovers the next refusal in the order of the checks.
    for (const auto& step : steps) step.cause();
    for (const auto& step : steps) {
        EXPECT_EQ(request(), step.expected);
        EXPECT_FALSE(respec::RespecHold.load());
        EXPECT_FALSE(respec::RespecActive.load());
        EXPECT_TRUE(talk.commands().empty());
        step.mend();
    }
    // A query answering outside 0 and 1, and a query that fails, refuse with their own texts.
    talk.script_query(25, {11}, 2);
    EXPECT_EQ(request(), "Unexpected menu query 25 result 2; respec refused.");
    // Put back to 0 so that this answer cannot refuse first and hide the failing query set up
    // next.
    talk.script_query(25, {11}, 0);
    talk.fail_query(25, {63}, "menu state unreadable");
    EXPECT_EQ(request(), "menu state unreadable");
    EXPECT_TRUE(talk.commands().empty());
}

TEST_F(RespecSim, LoadingAndPresenceRefusals) {
    world.leave_world();
    frames(1);
    EXPECT_EQ(request(), "Load a character before respeccing.");
    world.load_character();
    // Loading restarts the presence wait. One second is too short; the 100 frames further down
    // bring it to more than 2.6 s, and the refusal then comes from the enemy query instead.
    frames(60);
    EXPECT_EQ(request(), "Wait for the character to finish loading, then try again.");
    talk.script_query(0, {0}, 1);
    frames(100);
    EXPECT_EQ(request(), "Move away from enemies before respeccing.");
    talk.script_query(0, {0}, 0);
    host.remove_singleton("CSSessionManager");
    EXPECT_EQ(request(), "Session state unavailable.");
    // The session record is still missing here, yet the text names the game state: that record is
    // read first, in line with travel being checked before multiplayer.
    host.remove_singleton("GameMan");
    EXPECT_EQ(request(), "Game state unavailable.");
    EXPECT_TRUE(talk.commands().empty());
    // The environment was made once, with the host's creation arguments.
    ASSERT_EQ(talk.environments_created(), 1u);
    EXPECT_EQ(talk.creation_arguments(0), (std::pair<std::int32_t, std::int32_t>{-1, 1000}));
}

TEST_F(RespecSim, AMenuClosedWithTheSameTotalIsVerifiedAndCoolsDown) {
    ks_base::log::Capture capture;
    open_menu();
    EXPECT_TRUE(respec::RespecActive.load());
    EXPECT_TRUE(respec::RespecHold.load());
    EXPECT_EQ(talk.commands(), std::vector<std::int32_t>{113});
    EXPECT_TRUE(capture.contains(
        "respec: requesting command 113; before=Stats { level: 9, class: 1, attributes: [10, 10, 10, 10, 10, 10, 10, 10] }"));
    EXPECT_TRUE(capture.contains("respec: native menu observed open"));

    // Points moved from strength to vigor; the callback clears two frames later.
    talk.close_rebirth_menu({12, 10, 10, 8, 10, 10, 10, 10}, 2);
    frames(1);
    EXPECT_EQ(respec::test_support::watch_state(), WatchState::Closing);
    frames(3);
    EXPECT_EQ(respec::take_pending_notice(), "Respec menu closed; level and attribute total verified.");
    EXPECT_FALSE(respec::RespecActive.load());
    EXPECT_TRUE(respec::RespecHold.load());  // the cool-down still holds the effects

    EXPECT_EQ(request(), "Respec just finished; try again in a moment.");
    // Outlasts the cool-down. The refused request just before does not restart it; only a pending
    // callback or a reopened menu would.
    frames(125);
    EXPECT_FALSE(respec::RespecHold.load());
    EXPECT_EQ(respec::test_support::watch_state(), WatchState::Idle);
    // A character reloaded since the first request: the kept environment is bound to the new one.
    world.load_character();
    frames(150);
    open_menu();
    EXPECT_EQ(talk.environments_created(), 1u);
}

// The command takes the request while effects are held but no menu is open: the respec step
// answers it with its refusal, as it answers every refusal.
TEST_F(RespecSim, TheCommandWhileEffectsAreHeldIsAnsweredByTheRefusal) {
    // The harness supplies a core just to parse the command. Its tick is not run; frames() still
    // drives the respec step that answers.
    session_test::Harness h;
    auto core = h.core(h.config());
    ASSERT_TRUE(core);
    const auto command = [&] {
        EXPECT_TRUE(core->handle_command("!respec", std::nullopt));
        frames(1);
        return respec::take_pending_notice();
    };
    // The cool-down after a verified menu.
    open_menu();
    // With no callback left pending, a single frame takes the watch from Open to Closed without
    // passing through Closing.
    talk.close_rebirth_menu({10, 10, 10, 10, 10, 10, 10, 10}, 0);
    frames(1);
    EXPECT_EQ(respec::take_pending_notice(), "Respec menu closed; level and attribute total verified.");
    ASSERT_TRUE(respec::RespecHold.load());
    ASSERT_FALSE(respec::RespecActive.load());
    EXPECT_EQ(command(), "Respec just finished; try again in a moment.");

    // A menu that never opened while its callback still runs: held for good.
    frames(125);
    ASSERT_EQ(respec::test_support::watch_state(), WatchState::Idle);
    talk.ignore_rebirth_command(true);
    // Stays pending until it is set to 0, unlike a positive count, which runs out after that many
    // frames.
    talk.set_callback_pending(-1);
    EXPECT_EQ(command(), std::nullopt);
    frames(301);
    EXPECT_EQ(respec::take_pending_notice(), "Respec opening could not be confirmed. Restart the game before retrying.");
    ASSERT_TRUE(respec::RespecHold.load());
    ASSERT_FALSE(respec::RespecActive.load());
    EXPECT_EQ(command(), "Respec is unavailable after an interrupted menu; restart the game.");
    talk.set_callback_pending(0);
}

TEST_F(RespecSim, AChangedTotalLatchesTheFailedState) {
    open_menu();
    // The total becomes 82 against 80 before the menu. The menu and its callback are finished, so
    // the effects are released, but the state stays Failed: five more seconds do not clear it as
    // they would a cool-down.
    talk.close_rebirth_menu({12, 10, 10, 10, 10, 10, 10, 10}, 0);
    frames(1);
    EXPECT_EQ(respec::take_pending_notice(), "Respec stat verification failed. Stop testing and inspect the respec log.");
    EXPECT_EQ(respec::test_support::watch_state(), WatchState::Failed);
    EXPECT_FALSE(respec::RespecHold.load());
    frames(300);
    EXPECT_EQ(request(), "Respec is unavailable after an interrupted menu; restart the game.");
}

TEST_F(RespecSim, AWarpInTheMenuInterrupts) {
    open_menu();
    world.warp(11102950);
    // The world change ends the watch at once, with no wait for a close or a callback, and leaves
    // nothing held.
    frames(1);
    EXPECT_EQ(respec::take_pending_notice(), "Respec interrupted by a world change. Restart the game before retrying.");
    EXPECT_FALSE(respec::RespecHold.load());
    EXPECT_FALSE(respec::RespecActive.load());
}

TEST_F(RespecSim, AMenuThatNeverOpensKeepsEffectsHeldWhileItsCallbackRuns) {
    talk.ignore_rebirth_command(true);
    ASSERT_EQ(request(), std::nullopt);
    talk.set_callback_pending(-1);
    // About 4.9 s after the request, still inside the 5 s limit; the six frames that follow cross
    // it.
    frames(295);
    EXPECT_EQ(respec::take_pending_notice(), std::nullopt);
    frames(6);
    EXPECT_EQ(respec::take_pending_notice(), "Respec opening could not be confirmed. Restart the game before retrying.");
    EXPECT_TRUE(respec::RespecHold.load());
    EXPECT_EQ(request(), "Respec is unavailable after an interrupted menu; restart the game.");
    // Once the host's callback is done, the failed state stops holding the others.
    talk.set_callback_pending(0);
    frames(1);
    EXPECT_FALSE(respec::RespecHold.load());
}

TEST_F(RespecSim, AStuckCallbackIsReportedAndHeld) {
    open_menu();
    // The total is unchanged, so the failure comes from the callback alone. The first frame enters
    // Closing and starts a new 5 s limit there; the time spent in the open menu does not count.
    talk.close_rebirth_menu({10, 10, 10, 10, 10, 10, 10, 10}, -1);
    frames(295);
    EXPECT_EQ(respec::take_pending_notice(), std::nullopt);
    frames(6);
    EXPECT_EQ(respec::take_pending_notice(),
              "Respec callback cleanup could not be confirmed. Restart the game before retrying; TY effects remain held.");
    EXPECT_TRUE(respec::RespecHold.load());
}

TEST_F(RespecSim, AFailedCommandIsTheStatusLine) {
    talk.fail_commands("talk command refused");
    EXPECT_EQ(request(), "talk command refused");
    EXPECT_FALSE(respec::RespecHold.load());
    // Idle rather than Failed: the command was refused before any menu could open, so there is
    // nothing to watch and no restart is asked for.
    EXPECT_EQ(respec::test_support::watch_state(), WatchState::Idle);
}

}  // namespace respec_test
