#include "platform/os/thread.hpp"

#include <gtest/gtest.h>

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

}  // namespace thread_test
