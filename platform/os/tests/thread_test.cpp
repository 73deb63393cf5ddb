#include "platform/os/thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/os/fault.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <chrono>
#include <vector>
#include <thread>

namespace thread_test {

// A started thread is background work from its first instruction, and the thread that started it
// keeps its own class.
TEST(BackgroundThread, RunsMarkedAndLeavesItsStarterAsItWas) {
    const bool starter_before = platform::os::is_background_thread();
    std::promise<bool> marked;
    auto thread = platform::os::BackgroundThread::start("ks-test", [&] { marked.set_value(platform::os::is_background_thread()); });
    ASSERT_TRUE(thread.has_value()) << thread.error().to_string();
    EXPECT_TRUE(marked.get_future().get());
    EXPECT_EQ(platform::os::is_background_thread(), starter_before);
    thread->join();
    EXPECT_FALSE(thread->joinable());
}

// The fault handler's stack, as the calling thread has it: none, or its size.
std::size_t alternate_stack_size() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return 0;
    return current.ss_size;
}

// Every thread the platform starts can run the fault handler after overflowing its own stack, and
// so can any other thread once it has entered the client.
TEST(BackgroundThread, EveryThreadHasAnAlternateStackForTheFaultHandler) {
    constexpr std::size_t kEnough = 256 * 1024;
    std::promise<std::size_t> started;
    auto thread = platform::os::BackgroundThread::start("ks-test", [&] { started.set_value(alternate_stack_size()); });
    ASSERT_TRUE(thread.has_value());
    EXPECT_GE(started.get_future().get(), kEnough);

    std::promise<std::size_t> launched;
    platform::os::launch_detached("ks-test", [&] { launched.set_value(alternate_stack_size()); }, nullptr);
    EXPECT_GE(launched.get_future().get(), kEnough);

    std::size_t entered = 0;
    std::thread([&] {
        platform::os::ensure_alternate_signal_stack();
        entered = alternate_stack_size();
        platform::os::ensure_alternate_signal_stack();  // once is enough
        EXPECT_EQ(alternate_stack_size(), entered);
    }).join();
    EXPECT_GE(entered, kEnough);
}

// Destroying a thread handle joins it; a detached thread runs on by itself.
TEST(BackgroundThread, JoinsOnDestructionAndRunsOnWhenDetached) {
    std::atomic<bool> ran{false};
    {
        auto thread = platform::os::BackgroundThread::start("ks-test", [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran = true;
        });
        ASSERT_TRUE(thread.has_value());
    }
    EXPECT_TRUE(ran.load());

    std::promise<void> done;
    auto detached = platform::os::BackgroundThread::start("ks-test", [&] { done.set_value(); });
    ASSERT_TRUE(detached.has_value());
    detached->detach();
    EXPECT_FALSE(detached->joinable());
    done.get_future().wait();
}

// A thread of the client's own marks itself; a plain thread is left as it was.
TEST(BackgroundThread, MarkingAppliesToTheCallingThreadOnly) {
    std::promise<std::pair<bool, bool>> seen;
    std::thread other([&] {
        const bool before = platform::os::is_background_thread();
        const auto marked = platform::os::mark_background_thread();
        seen.set_value({before, marked.has_value() && platform::os::is_background_thread()});
    });
    other.join();
    const auto [before, after] = seen.get_future().get();
    EXPECT_EQ(before, platform::os::is_background_thread());
    EXPECT_TRUE(after);
}

// A launched body runs on a background thread of its own, not on the launcher's: a body that
// waits (as a connection attempt waits on the network) holds no other launch back.
TEST(LaunchDetached, EachBodyRunsOnItsOwnBackgroundThread) {
    platform::os::start_thread_launcher();
    using Seen = std::promise<std::pair<pthread_t, bool>>;
    // Shared with the bodies, which may still be returning when the test ends.
    auto first = std::make_shared<Seen>();
    auto second = std::make_shared<Seen>();
    auto release = std::make_shared<std::promise<void>>();
    auto first_seen = first->get_future();
    auto second_seen = second->get_future();
    const auto fail = [](const platform::os::SystemError& e) { ADD_FAILURE() << e.to_string(); };
    platform::os::launch_detached(
        "ks-test-first", [first, released = release->get_future().share()] {
            first->set_value({::pthread_self(), platform::os::is_background_thread()});
            released.wait();
        },
        fail);
    platform::os::launch_detached(
        "ks-test-second", [second] { second->set_value({::pthread_self(), platform::os::is_background_thread()}); }, fail);
    const auto [first_thread, first_marked] = first_seen.get();
    const auto [second_thread, second_marked] = second_seen.get();  // while the first still waits
    release->set_value();
    EXPECT_TRUE(first_marked);
    EXPECT_TRUE(second_marked);
    EXPECT_FALSE(::pthread_equal(first_thread, second_thread));
    EXPECT_FALSE(::pthread_equal(first_thread, ::pthread_self()));
}

// Every thread the platform starts carries its name from its first instruction, cut to what the
// system keeps; so does a launched one.
TEST(BackgroundThread, CarriesItsNameFromTheStart) {
    struct Case {
        std::string_view given;
        std::string seen;
    };
    const Case cases[] = {
        {"ks-file-jobs", "ks-file-jobs"},
        {"ks-a-name-too-long-to-keep", "ks-a-name-too-l"},
        {"ks-update-check", "ks-update-check"},  // exactly the longest kept
    };
    for (const auto& c : cases) {
        std::promise<std::string> named;
        auto thread = platform::os::BackgroundThread::start(c.given, [&] { named.set_value(platform::os::this_thread_name()); });
        ASSERT_TRUE(thread.has_value());
        EXPECT_EQ(named.get_future().get(), c.seen) << c.given;
    }
    auto launched = std::make_shared<std::promise<std::string>>();
    auto seen = launched->get_future();
    platform::os::launch_detached("ks-test-launch", [launched] { launched->set_value(platform::os::this_thread_name()); },
                                  nullptr);
    EXPECT_EQ(seen.get(), "ks-test-launch");
}

// The job thread sleeps between jobs: it wakes once per job handed to it while it sleeps, never on
// a timer and never for nothing, and runs the jobs in the order handed.
TEST(JobThread, WakesOnlyForTheJobsHandedToIt) {
    std::vector<int> order;
    auto jobs = platform::os::JobThread::start("ks-test-jobs");
    ASSERT_TRUE(jobs.has_value());
    auto& thread = **jobs;
    for (int i = 0; i < 5; ++i) {
        thread.submit([&order, i] { order.push_back(i); });
        thread.drain();
        // Time enough for a thread that looked at its queue on a timer to wake many times; a
        // sleeping one does not. No time is measured, only what the thread counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const auto counts = thread.counts();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(counts.jobs, 5u);
    EXPECT_EQ(counts.idle_wakes, 0u);
    EXPECT_LE(counts.wakes, 5u);  // a job handed while the thread is still busy costs no wake-up
}

// Destroying a job thread wakes it from its sleep and joins it, after the jobs already handed.
TEST(JobThread, DestructionWakesAndJoinsAfterTheJobsHanded) {
    std::atomic<int> ran{0};
    {
        auto jobs = platform::os::JobThread::start("ks-test-jobs");
        ASSERT_TRUE(jobs.has_value());
        (*jobs)->submit([&] { ++ran; });
        (*jobs)->drain();
        std::promise<void> release;
        auto released = release.get_future().share();
        (*jobs)->submit([released] { released.wait(); });
        (*jobs)->submit([&] { ++ran; });
        release.set_value();
    }  // sleeping or busy, the thread is woken and joined here
    EXPECT_EQ(ran.load(), 2);
    {
        auto idle = platform::os::JobThread::start("ks-test-idle");
        ASSERT_TRUE(idle.has_value());
    }  // never handed a job: asleep from the start, woken only by the stop
}

namespace {

std::unique_ptr<platform::os::JobThread> asleep_job_thread(std::string_view name) {
    auto jobs = platform::os::JobThread::start(name);
    if (!jobs) return nullptr;
    while (!(*jobs)->asleep()) std::this_thread::yield();
    return std::move(*jobs);
}

template <class Test>
bool comes_true_of(Test test) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool comes_true(const std::atomic<bool>& flag) {
    return comes_true_of([&] { return flag.load(); });
}

}  // namespace

// How long a frame may run before it leaves its hand-over to the next, for one test.
class DearFrame {
public:
    explicit DearFrame(std::chrono::nanoseconds dear) { platform::os::set_dear_frame(dear); }
    ~DearFrame() { platform::os::set_dear_frame(platform::os::kDearFrame); }
    DearFrame(const DearFrame&) = delete;
    DearFrame& operator=(const DearFrame&) = delete;
};

// How long the waker stays awake after making wakes, for one test.
class WakerLinger {
public:
    explicit WakerLinger(std::chrono::nanoseconds linger) { platform::os::set_waker_linger(linger); }
    ~WakerLinger() { platform::os::set_waker_linger(platform::os::kWakerLinger); }
    WakerLinger(const WakerLinger&) = delete;
    WakerLinger& operator=(const WakerLinger&) = delete;
};

// How long after a dear frame's end the waker makes the wakes it left, for one test.
class LeftWakeLimit {
public:
    explicit LeftWakeLimit(std::chrono::nanoseconds limit) { platform::os::set_left_wake_limit(limit); }
    ~LeftWakeLimit() { platform::os::set_left_wake_limit(platform::os::kLeftWakeLimit); }
    LeftWakeLimit(const LeftWakeLimit&) = delete;
    LeftWakeLimit& operator=(const LeftWakeLimit&) = delete;
};

// A run of hand-overs keeps the waker awake: from the run's second wake on it lingers, and a
// frame that hands work over meanwhile makes no wake at all while the waker makes its hand-over.
// A lone hand-over, and the end of a run, leave it asleep.
TEST(FrameWakes, AFrameHandingOverWhileTheWakerLingersMakesNoWake) {
    platform::os::start_frame_waker();
    const DearFrame never_dear(std::chrono::hours(1));
    auto a = asleep_job_thread("ks-test-a");
    ASSERT_TRUE(a);
    const auto asleep = [] { return platform::os::frame_waker_asleep(); };
    std::atomic<int> ran{0};
    const auto hand_over = [&] {
        const int before = ran.load();
        const auto made = platform::os::wakes_made_here();
        { const platform::os::FrameWakes frame; a->submit([&] { ++ran; }); }
        EXPECT_TRUE(comes_true_of([&] { return ran.load() > before; }));
        while (!a->asleep()) std::this_thread::yield();
        return platform::os::wakes_made_here() - made;
    };
    {
        const WakerLinger none(std::chrono::nanoseconds(0));
        ASSERT_TRUE(comes_true_of(asleep));
        EXPECT_EQ(hand_over(), 1u);  // the sleeping waker
        EXPECT_TRUE(comes_true_of(asleep));  // a lone hand-over: no linger
    }
    {
        const WakerLinger long_linger(std::chrono::hours(1));
        EXPECT_EQ(hand_over(), 1u);
        EXPECT_LE(hand_over(), 1u);  // the run's second wake, made while it may still linger
        EXPECT_EQ(hand_over(), 0u);
        EXPECT_EQ(hand_over(), 0u);
        EXPECT_FALSE(platform::os::frame_waker_asleep());
    }
    EXPECT_TRUE(comes_true_of(asleep));
}

// A frame makes no wake while it runs: its end hands every wake it owes to the waker with one
// wake-up at most, and the waker makes them off the frame. A frame that hands nothing makes none,
// a waiter makes the owed wakes itself, and off a frame every wake is made at once.
TEST(FrameWakes, AFrameEndsWithOneWakeAndTheWakerMakesTheOthers) {
    platform::os::start_frame_waker();
    const DearFrame never_dear(std::chrono::hours(1));
    auto a = asleep_job_thread("ks-test-a");
    auto b = asleep_job_thread("ks-test-b");
    auto c = asleep_job_thread("ks-test-c");
    ASSERT_TRUE(a && b && c);
    std::atomic<bool> ran_a{false}, ran_b{false}, ran_c{false}, ran_b_again{false};
    const auto made = platform::os::wakes_made_here();
    {
        const platform::os::FrameWakes frame;
        const platform::os::FrameWakes nested;  // the same frame
        a->submit([&] { ran_a = true; });
        b->submit([&] { ran_b = true; });
        c->submit([&] { ran_c = true; });
        b->submit([&] { ran_b_again = true; });  // owed already: not owed twice
        EXPECT_EQ(platform::os::owed_wakes(), 3u);
        // Time enough for a woken thread to run its job.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(ran_a.load() || ran_b.load() || ran_c.load());
    }
    EXPECT_LE(platform::os::wakes_made_here() - made, 1u);
    EXPECT_TRUE(comes_true(ran_a));
    EXPECT_TRUE(comes_true(ran_b));
    EXPECT_TRUE(comes_true(ran_c));
    EXPECT_TRUE(comes_true(ran_b_again));

    while (!a->asleep() || !b->asleep() || !c->asleep()) std::this_thread::yield();
    const auto quiet = platform::os::wakes_made_here();
    { const platform::os::FrameWakes frame; }
    EXPECT_EQ(platform::os::wakes_made_here(), quiet);

    {
        const platform::os::FrameWakes frame;
        std::atomic<bool> drained{false};
        c->submit([&] { drained = true; });
        c->drain();  // within the frame: it would wait for the frame's end were the wake left owed
        EXPECT_TRUE(drained.load());
    }

    // Off a frame the wake is made at once.
    while (!b->asleep()) std::this_thread::yield();
    std::atomic<bool> off_frame{false};
    const auto before = platform::os::wakes_made_here();
    b->submit([&] { off_frame = true; });
    EXPECT_EQ(platform::os::wakes_made_here() - before, 1u);
    EXPECT_EQ(platform::os::owed_wakes(), 0u);
    EXPECT_TRUE(comes_true(off_frame));

    // A worker that goes away takes its owed wake with it; its destruction runs its jobs.
    while (!a->asleep() || !c->asleep()) std::this_thread::yield();
    std::atomic<bool> before_end{false}, ran_a_again{false};
    {
        const platform::os::FrameWakes frame;
        a->submit([&] { ran_a_again = true; });
        c->submit([&] { before_end = true; });
        EXPECT_EQ(platform::os::owed_wakes(), 2u);
        c.reset();
        EXPECT_TRUE(before_end.load());
        EXPECT_EQ(platform::os::owed_wakes(), 1u);
    }
    EXPECT_TRUE(comes_true(ran_a_again));
}

// A frame that has run long by its end leaves its hand-over to the next frame's end, which makes
// it however long that one ran; a waiter that made the wakes meanwhile leaves it nothing to hand.
TEST(FrameWakes, ADearFrameLeavesItsHandOverToTheNextFrame) {
    platform::os::start_frame_waker();
    const DearFrame always_dear(std::chrono::nanoseconds(0));
    const LeftWakeLimit next_frame_first(std::chrono::hours(1));
    // A waker that lingers takes the hand-over at its next look, frame or no frame.
    const WakerLinger none(std::chrono::nanoseconds(0));
    ASSERT_TRUE(comes_true_of([] { return platform::os::frame_waker_asleep(); }));
    auto a = asleep_job_thread("ks-test-a");
    auto b = asleep_job_thread("ks-test-b");
    ASSERT_TRUE(a && b);
    std::atomic<bool> ran_a{false}, ran_b{false};
    const auto made = platform::os::wakes_made_here();
    {
        const platform::os::FrameWakes frame;
        a->submit([&] { ran_a = true; });
        b->submit([&] { ran_b = true; });
    }
    EXPECT_EQ(platform::os::wakes_made_here(), made);
    EXPECT_EQ(platform::os::owed_wakes(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran_a.load() || ran_b.load());
    { const platform::os::FrameWakes next; }
    EXPECT_LE(platform::os::wakes_made_here() - made, 1u);
    EXPECT_TRUE(comes_true(ran_a));
    EXPECT_TRUE(comes_true(ran_b));

    while (!a->asleep()) std::this_thread::yield();
    std::atomic<bool> drained{false};
    { const platform::os::FrameWakes frame; a->submit([&] { drained = true; }); }
    a->drain();  // a waiter makes the owed wake itself
    EXPECT_TRUE(drained.load());
    const auto quiet = platform::os::wakes_made_here();
    { const platform::os::FrameWakes next; }
    EXPECT_EQ(platform::os::wakes_made_here(), quiet);

    // The next frame on another thread hands it over: the overlay's frames may stop while the
    // task's go on.
    while (!b->asleep()) std::this_thread::yield();
    std::atomic<bool> ran_b_again{false};
    { const platform::os::FrameWakes frame; b->submit([&] { ran_b_again = true; }); }
    EXPECT_EQ(platform::os::owed_wakes(), 1u);
    std::thread([] { const platform::os::FrameWakes other_thread; }).join();
    EXPECT_TRUE(comes_true(ran_b_again));
}

// A dear frame whose next frame never comes (a hang, a loading screen, the process's end): its
// hand-over is made all the same, by the waker, whether the waker slept (a timer the frame set
// wakes it) or lingered after a run (its next look finds it); the frame itself wakes nobody.
TEST(FrameWakes, ADearFrameThatNoFrameFollowsHasItsHandOverMade) {
    platform::os::start_frame_waker();
    auto a = asleep_job_thread("ks-test-a");
    ASSERT_TRUE(a);
    const auto hand_over = [&](bool dear) {
        const DearFrame how_long(dear ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(std::chrono::hours(1)));
        std::atomic<bool> ran{false};
        const auto made = platform::os::wakes_made_here();
        { const platform::os::FrameWakes last; a->submit([&] { ran = true; }); }
        if (dear) {
            EXPECT_EQ(platform::os::wakes_made_here(), made);  // the dear frame itself woke nobody
        }
        if (!comes_true(ran)) return false;
        while (!a->asleep()) std::this_thread::yield();
        return true;
    };
    {
        SCOPED_TRACE("the waker sleeps");
        const WakerLinger none(std::chrono::nanoseconds(0));
        ASSERT_TRUE(comes_true_of([] { return platform::os::frame_waker_asleep(); }));
        ASSERT_TRUE(hand_over(true));
        // Having made them, it sleeps again.
        EXPECT_TRUE(comes_true_of([] { return platform::os::frame_waker_asleep(); }));
    }
    {
        SCOPED_TRACE("the waker lingers");
        const WakerLinger long_linger(std::chrono::hours(1));
        ASSERT_TRUE(hand_over(false));
        ASSERT_TRUE(hand_over(false));
        ASSERT_FALSE(platform::os::frame_waker_asleep());
        ASSERT_TRUE(hand_over(true));
    }
}

}  // namespace thread_test
