/*
 * Drives the per-frame session task through the simulated host: registration against the CSTask
 * singleton, then one session update for each frame. The fixture swaps in its own game services
 * and panic hook and puts the former ones back, because both are shared by the whole process. A
 * session travels inside a CoreHandle, whose use count shows whether the task holds a copy and
 * whose lock becomes poisoned when an update panics. The last test uses real worker threads to
 * check that a frame which hands out work pays for at most one wake-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"
#include "platform/os/thread.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "shared/lib.hpp"
#include "ks_base/log.hpp"

namespace frame_task_test {

namespace sim = platform::host::sim;

class RecordingSession final : public shared::core::Session {
public:
    // Borrowed from the test, which declares the vector before the handle so that it outlives the
    // session.
    std::vector<bool>* seen;
    bool fail = false;
    explicit RecordingSession(std::vector<bool>* s) : seen(s) {}
    void update(bool not_in_world) override {
        // Recorded before the possible panic, so a frame that fails still leaves its entry.
        seen->push_back(not_in_world);
        if (fail) ks_base::panic("a frame broke an invariant");
    }
};

class FrameTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.install();
        host_.set_singleton("CSTask", host_.arena().allocate(0x100));
        saved_ = shared::game_services();
        shared::GameServices services;
        // Supplies the flag that update receives: true stands for no main player, so the expected
        // lists read as "not in the world".
        services.no_player = [] { return !kestrune_tessary::game::player_present(); };
        services.respec_step = [this] { ++respec_steps_; };
        shared::set_game_services(services);
        // The hook captures this fixture, so TearDown has to put the former one back before the
        // object goes away.
        hook_ = ks_base::set_panic_hook([this](const ks_base::PanicInfo& i) { panics_.push_back(i.message); });
    }
    void TearDown() override {
        ks_base::set_panic_hook(hook_);
        shared::set_game_services(saved_);
    }

    sim::SimHost host_;
    shared::GameServices saved_;
    ks_base::PanicHook hook_;
    std::vector<std::string> panics_;
    int respec_steps_ = 0;
};

TEST_F(FrameTaskTest, TheRegisteredTaskRunsOncePerFrameAndFollowsTheMainPlayer) {
    std::vector<bool> seen;
    auto session = std::make_unique<RecordingSession>(&seen);
    shared::CoreHandle handle(std::move(session));
    ASSERT_TRUE(kestrune_tessary::game::register_frame_task(handle).has_value());
    // One reference is the test's own, the other belongs to the registered task.
    EXPECT_EQ(handle.use_count(), 2);

    host_.advance_frames(1);  // no WorldChrMan at all
    // The block must be large enough to contain the main player's offset, which is written below.
    // Until then the slot reads as no player.
    auto world = host_.arena().allocate(0x1E600);
    host_.set_singleton("WorldChrMan", world);
    host_.advance_frames(1);  // no main player yet
    platform::host::memory::write<std::uint64_t>(world + kestrune_tessary::game::kWorldChrManMainPlayer,
                                                 host_.arena().allocate(0x100));
    host_.advance_frames(2);  // in the world
    platform::host::memory::write<std::uint64_t>(world + kestrune_tessary::game::kWorldChrManMainPlayer, 0);
    host_.advance_frames(1);
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false, false, true}));
    // The respec step ran in all 1 + 1 + 2 + 1 frames, with or without a player.
    EXPECT_EQ(respec_steps_, 5);
}

TEST_F(FrameTaskTest, APoisonedSessionIsReportedOnceAndEachUserThenStaysOff) {
    std::vector<bool> seen;
    auto session = std::make_unique<RecordingSession>(&seen);
    // Ownership moves into the handle on the next line; this pointer stays valid as long as the
    // handle holds the session.
    auto* raw = session.get();
    shared::CoreHandle handle(std::move(session));
    raw->fail = true;
    shared::GameTaskClosure task(handle);
    ks_base::log::Capture capture;

    shared::game_task_tick(task);  // the frame that breaks: its own panic report
    // Switched off so that the silence of the later ticks comes from the poisoned lock and not
    // from further failures.
    raw->fail = false;
    for (int i = 0; i < 5; ++i) shared::game_task_tick(task);
    bool overlay_inert = false;
    // The overlay passes its own flag, so it reports once for itself even though the frame task
    // has already done so.
    for (int i = 0; i < 5; ++i) handle.with_lock("the overlay", overlay_inert, [](shared::core::Session&) {});

    EXPECT_EQ(seen.size(), 1u);
    // Eleven uses of the session raise two panics: the broken frame, and a single one for the
    // poisoned lock. The log lines, by contrast, come once for each user.
    ASSERT_EQ(panics_.size(), 2u);
    EXPECT_EQ(panics_[0], "a frame broke an invariant");
    EXPECT_EQ(panics_[1], "the session lock is poisoned: a frame failed while holding it");
    EXPECT_EQ(capture.count("the per-frame task: the session lock is poisoned"), 1u);
    EXPECT_EQ(capture.count("the overlay: the session lock is poisoned"), 1u);
    EXPECT_TRUE(overlay_inert);
}

TEST_F(FrameTaskTest, RegistrationRetriesUntilTheTaskSystemAppears) {
    // SetUp registered the singleton, so it has to go before its late arrival can be simulated.
    host_.remove_singleton("CSTask");
    // Attempts fall at 0, 50 and 100 ms on the fake clock. An arrival at 80 ms is therefore found
    // by the third, which the message rounds to 0.1s.
    host_.singleton_appears_at("CSTask", host_.arena().allocate(0x100),
                               host_.fake_clock().now() + std::chrono::milliseconds(80));
    ks_base::log::Capture capture;
    std::vector<bool> seen;
    shared::CoreHandle handle(std::make_unique<RecordingSession>(&seen));
    ASSERT_TRUE(kestrune_tessary::game::register_frame_task(handle).has_value());
    auto warns = capture.messages(ks_base::log::Level::Warn);
    // The second failed attempt adds no warning of its own.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("CSTask lookup failed on the first attempt (", 0), 0u) << warns[0];
    auto infos = capture.messages(ks_base::log::Level::Info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "CSTask was not registered yet on startup; got it on attempt 3 after 0.1s.");
}

TEST_F(FrameTaskTest, RegistrationGivesUpAfterThirtySecondsAndReleasesTheHandle) {
    host_.remove_singleton("CSTask");
    std::vector<bool> seen;
    shared::CoreHandle handle(std::make_unique<RecordingSession>(&seen));
    auto result = kestrune_tessary::game::register_frame_task(handle);
    ASSERT_FALSE(result.has_value());
    // The copy made for the task is gone again, so a failed registration does not keep the session
    // alive.
    EXPECT_EQ(handle.use_count(), 1);
    // Thirty seconds hold 600 waits of 50 ms, and the first attempt comes before them all.
    EXPECT_NE(result.error().find("Tried 601 times over 30.0s."), std::string::npos) << result.error();
    EXPECT_EQ(host_.registered_tasks(), 0u);
}

TEST(RetryWait, StepsBy50msUntilTheDeadline) {
    using namespace std::chrono;
    using kestrune_tessary::game::retry_wait;
    EXPECT_EQ(retry_wait(0s), nanoseconds(50ms));
    // The last wait is cut to the 20 ms that remain, so the final attempt lands on the deadline
    // and not past it.
    EXPECT_EQ(retry_wait(29980ms), nanoseconds(20ms));
    EXPECT_FALSE(retry_wait(30s).has_value());
}

// A frame of the game that hands work to several sleeping workers pays one wake-up at its end, or
// the next frame does when that one ran long: the waker wakes them all off the frame.
class HandingSession final : public shared::core::Session {
public:
    std::vector<platform::os::JobThread*> workers;
    // Atomic because the workers increment it while the test thread polls it.
    std::atomic<int> ran{0};
    bool hand = true;
    void update(bool) override {
        // The first frame hands the work over; later frames submit nothing and can still settle a
        // wake-up left owing.
        if (!std::exchange(hand, false)) return;
        for (auto* w : workers) w->submit([this] { ++ran; });
    }
};

TEST_F(FrameTaskTest, TheFrameEndsWithOneWakeAndTheWakerMakesTheOthers) {
    std::vector<std::unique_ptr<platform::os::JobThread>> threads;
    auto session = std::make_unique<HandingSession>();
    auto* raw = session.get();
    // Each worker must be asleep before the frame runs, since one that is still awake needs no
    // wake-up and the count would prove nothing.
    for (const char* name : {"ks-test-w1", "ks-test-w2", "ks-test-w3"}) {
        auto started = platform::os::JobThread::start(name);
        ASSERT_TRUE(started.has_value());
        while (!(*started)->asleep()) std::this_thread::yield();
        // Taken before the move below, which empties this owner but leaves the thread object where
        // it is.
        raw->workers.push_back(started->get());
        threads.push_back(std::move(*started));
    }
    shared::CoreHandle handle(std::move(session));
    ASSERT_TRUE(kestrune_tessary::game::register_frame_task(handle).has_value());

    // The frame that handed the work over, or the one after it when that one ran long, wakes the
    // waker once; the waker makes the rest.
    const auto made = platform::os::wakes_made_here();
    host_.advance_frames(2);
    // Waking the three workers directly from the frame would cost this thread three.
    EXPECT_LE(platform::os::wakes_made_here() - made, 1u);
    // The workers run in real time, so a real clock bounds the wait: a lost wake-up fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (raw->ran.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(raw->ran.load(), 3);
    EXPECT_EQ(platform::os::owed_wakes(), 0u);
}

}  // namespace frame_task_test
