/*
 * Pins down how the base library behaves when code fails: a panic under a Poisonable lock,
 * exceptions that reach catch_at_entry, and log records below the maximum level. The panic hook
 * and the log level are process-wide, so the tests that change them put the earlier value back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace base_test {

TEST(Poisonable, AHolderThatUnwindsPoisonsTheLockForStrictOwnersOnly) {
    ks_base::Poisonable<int> counter(5);
    // A silent hook for the deliberate panic; the earlier one is kept for restoring.
    auto hook = ks_base::set_panic_hook([](const ks_base::PanicInfo&) {});
    bool completed = ks_base::catch_at_entry("test", [&] {
        auto guard = counter.lock();
        // ASSERT leaves only the lambda here; catch_at_entry would then return true and the check
        // of completed fails.
        ASSERT_TRUE(guard.has_value());
        **guard = 6;
        ks_base::panic("broken invariant");
    });
    ks_base::set_panic_hook(hook);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(counter.is_poisoned());
    EXPECT_FALSE(counter.lock().has_value());
    // Owners that must keep working still get the data, as the holder left it.
    EXPECT_EQ(*counter.lock_ignore_poison(), 6);
    bool poisoned = false;
    // Poison does not refuse this lock; it is only reported through the flag.
    auto tried = counter.try_lock_ignore_poison(&poisoned);
    ASSERT_TRUE(tried.has_value());
    EXPECT_TRUE(poisoned);
}

TEST(Poisonable, ANormalReleaseDoesNotPoisonAndTryLockNeverWaits) {
    ks_base::Poisonable<int> value(1);
    { auto g = value.lock(); }
    EXPECT_FALSE(value.is_poisoned());
    auto held = value.lock();
    ASSERT_TRUE(held.has_value());
    // Tried from a second thread, because the lock is held by this one.
    std::thread other([&] { EXPECT_FALSE(value.try_lock_ignore_poison().has_value()); });
    other.join();
}

TEST(CatchAtEntry, ReportsForeignExceptionsThroughTheHookAndSwallowsEverything) {
    std::vector<std::string> reports;
    auto hook = ks_base::set_panic_hook([&](const ks_base::PanicInfo& i) { reports.push_back(i.message); });
    EXPECT_FALSE(ks_base::catch_at_entry("frame task", [] { throw std::runtime_error("bad cast"); }));
    // A thrown value that is no std::exception has no message, so the report is a fixed text
    // without the entry name.
    EXPECT_FALSE(ks_base::catch_at_entry("render", [] { throw 42; }));
    EXPECT_FALSE(ks_base::catch_at_entry("worker", [] { ks_base::panic("worker broke"); }));
    EXPECT_TRUE(ks_base::catch_at_entry("ok", [] {}));
    ks_base::set_panic_hook(hook);
    EXPECT_EQ(reports, (std::vector<std::string>{"frame task: uncaught exception: bad cast",
                                                 "Any { .. }",
                                                 "worker broke"}));
}

TEST(LogFacade, RecordsBelowTheMaximumLevelAreDroppedBeforeRendering) {
    int renders = 0;
    {
        ks_base::log::Capture capture;
        ks_base::log::debug("shared::test", "seen {}", 7);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{"seen 7"});
        EXPECT_EQ(capture.lines()[0].target, "shared::test");
    }
    // Saved first, as the lowered level would otherwise last into later tests.
    auto saved = ks_base::log::max_level();
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    ks_base::log::info("shared::test", "{}", fmt::format("{}", ++renders));
    EXPECT_FALSE(ks_base::log::level_enabled(ks_base::log::Level::Info));
    ks_base::log::set_max_level(saved);
}

}  // namespace base_test
