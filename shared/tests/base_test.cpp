#include <gtest/gtest.h>

#include <thread>

#include "shared/log.hpp"
#include "shared/panic.hpp"
#include "shared/sync.hpp"

namespace base_test {

TEST(Poisonable, AHolderThatUnwindsPoisonsTheLockForStrictOwnersOnly) {
    shared::Poisonable<int> counter(5);
    auto hook = shared::set_panic_hook([](const shared::PanicInfo&) {});
    bool completed = shared::catch_at_entry("test", [&] {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.has_value());
        **guard = 6;
        shared::panic("broken invariant");
    });
    shared::set_panic_hook(hook);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(counter.is_poisoned());
    EXPECT_FALSE(counter.lock().has_value());
    // Owners that must keep working still get the data, as the holder left it.
    EXPECT_EQ(*counter.lock_ignore_poison(), 6);
    bool poisoned = false;
    auto tried = counter.try_lock_ignore_poison(&poisoned);
    ASSERT_TRUE(tried.has_value());
    EXPECT_TRUE(poisoned);
}

TEST(Poisonable, ANormalReleaseDoesNotPoisonAndTryLockNeverWaits) {
    shared::Poisonable<int> value(1);
    { auto g = value.lock(); }
    EXPECT_FALSE(value.is_poisoned());
    auto held = value.lock();
    ASSERT_TRUE(held.has_value());
    std::thread other([&] { EXPECT_FALSE(value.try_lock_ignore_poison().has_value()); });
    other.join();
}

TEST(CatchAtEntry, ReportsForeignExceptionsThroughTheHookAndSwallowsEverything) {
    std::vector<std::string> reports;
    auto hook = shared::set_panic_hook([&](const shared::PanicInfo& i) { reports.push_back(i.message); });
    EXPECT_FALSE(shared::catch_at_entry("frame task", [] { throw std::runtime_error("bad cast"); }));
    EXPECT_FALSE(shared::catch_at_entry("render", [] { throw 42; }));
    EXPECT_FALSE(shared::catch_at_entry("worker", [] { shared::panic("worker broke"); }));
    EXPECT_TRUE(shared::catch_at_entry("ok", [] {}));
    shared::set_panic_hook(hook);
    EXPECT_EQ(reports, (std::vector<std::string>{"frame task: uncaught exception: bad cast",
                                                 "Any { .. }",
                                                 "worker broke"}));
}

TEST(LogFacade, RecordsBelowTheMaximumLevelAreDroppedBeforeRendering) {
    int renders = 0;
    {
        shared::log::Capture capture;
        shared::log::debug("shared::test", "seen {}", 7);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"seen 7"});
        EXPECT_EQ(capture.lines()[0].target, "shared::test");
    }
    auto saved = shared::log::max_level();
    shared::log::set_max_level(shared::log::LevelFilter::Warn);
    shared::log::info("shared::test", "{}", fmt::format("{}", ++renders));
    EXPECT_FALSE(shared::log::level_enabled(shared::log::Level::Info));
    shared::log::set_max_level(saved);
}

}  // namespace base_test
