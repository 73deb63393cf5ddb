#include "platform/os/thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/os/fault.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace thread_test {

// A started thread is background work from its first instruction, and the thread that started it
// keeps its own class.
TEST(BackgroundThread, RunsMarkedAndLeavesItsStarterAsItWas) {
    const bool starter_before = platform::os::is_background_thread();
    std::promise<bool> marked;
    auto thread = platform::os::BackgroundThread::start([&] { marked.set_value(platform::os::is_background_thread()); });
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
    auto thread = platform::os::BackgroundThread::start([&] { started.set_value(alternate_stack_size()); });
    ASSERT_TRUE(thread.has_value());
    EXPECT_GE(started.get_future().get(), kEnough);

    std::promise<std::size_t> launched;
    platform::os::launch_detached([&] { launched.set_value(alternate_stack_size()); }, nullptr);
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
        auto thread = platform::os::BackgroundThread::start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran = true;
        });
        ASSERT_TRUE(thread.has_value());
    }
    EXPECT_TRUE(ran.load());

    std::promise<void> done;
    auto detached = platform::os::BackgroundThread::start([&] { done.set_value(); });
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
        [first, released = release->get_future().share()] {
            first->set_value({::pthread_self(), platform::os::is_background_thread()});
            released.wait();
        },
        fail);
    platform::os::launch_detached(
        [second] { second->set_value({::pthread_self(), platform::os::is_background_thread()}); }, fail);
    const auto [first_thread, first_marked] = first_seen.get();
    const auto [second_thread, second_marked] = second_seen.get();  // while the first still waits
    release->set_value();
    EXPECT_TRUE(first_marked);
    EXPECT_TRUE(second_marked);
    EXPECT_FALSE(::pthread_equal(first_thread, second_thread));
    EXPECT_FALSE(::pthread_equal(first_thread, ::pthread_self()));
}

}  // namespace thread_test
