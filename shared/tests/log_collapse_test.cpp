#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/log_collapse.hpp"

namespace log_collapse_test {

using ks_base::log::Level;
using shared::log_collapse::CollapsingLogger;
using namespace std::chrono_literals;

struct Written {
    Level level;
    std::string target;
    std::string message;
    friend bool operator==(const Written&, const Written&) = default;
};

std::ostream& operator<<(std::ostream& os, const Written& w) {
    return os << "[" << ks_base::log::level_name(w.level) << " " << w.target << "] " << w.message;
}

// The outputs behind the collapsing front: records what reaches them, info and above.
class Recorder final : public ks_base::log::Logger {
public:
    bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
    void log(const ks_base::log::Record& r) override {
        std::lock_guard l(mutex);
        written.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {
        std::lock_guard l(mutex);
        written.push_back({Level::Error, "", "<flush>"});
    }
    std::mutex mutex;
    std::vector<Written> written;
};

// A collapsing front over a recorder, with a clock the test moves by hand.
struct Front {
    Front() {
        auto inner = std::make_unique<Recorder>();
        out = inner.get();
        logger = std::make_unique<CollapsingLogger>(std::move(inner), [this] { return now; });
    }
    void log(std::string_view text, Level level = Level::Info, std::string_view target = "t") {
        logger->log({level, target, text});
    }
    std::vector<Written> take() { return std::exchange(out->written, {}); }
    static Written info(std::string m) { return {Level::Info, "t", std::move(m)}; }

    ks_base::Clock::Monotonic now{std::chrono::seconds(1000)};
    Recorder* out;
    std::unique_ptr<CollapsingLogger> logger;
};

class Collapse : public ::testing::Test, public Front {};

TEST_F(Collapse, AFastRepeatIsWrittenOnceAndSummarisedAtItsThousandthRepeat) {
    for (int i = 0; i < 1000; ++i) log("same");
    EXPECT_EQ(take(), std::vector<Written>{info("same")});
    log("same");  // the 1001st call
    EXPECT_EQ(take(), std::vector<Written>{info("... repeated 1000 times (1001 total): same")});
    for (int i = 0; i < 50; ++i) log("same");
    EXPECT_TRUE(take().empty());
}

TEST_F(Collapse, ALineEverySecondIsSummarisedAfterAMinuteAndAgainOnceItHasExpired) {
    for (int s = 0; s < 70; ++s) {
        log("tick");
        if (s == 0) {
            EXPECT_EQ(take(), std::vector<Written>{info("tick")});
        } else if (s == 60) {
            EXPECT_EQ(take(), std::vector<Written>{info("... repeated 60 times (61 total): tick")});
        }
        now += 1s;
    }
    EXPECT_TRUE(take().empty());  // the nine after the summary are held
    // now is 70 s after the first call; the last repeat was at 69 s.
    now += 28s;  // 29 s after the last repeat: not expired yet
    log("other");
    EXPECT_EQ(take(), std::vector<Written>{info("other")});
    now += 1s;  // 30 s
    log("third");
    EXPECT_EQ(take(), (std::vector<Written>{info("... repeated 9 times (70 total): tick"), info("third")}));
    // Its entry is gone: the line is written in full again.
    log("tick");
    EXPECT_EQ(take(), std::vector<Written>{info("tick")});
}

TEST_F(Collapse, AFullTableEvictsTheLeastRecentlySeenEntryAndSummarisesItFirst) {
    struct Case {
        const char* name;
        std::chrono::seconds step;  // time between the sixteen distinct lines
        const char* evicted;
        std::vector<Written> expected;
    } cases[] = {
        {"oldest by time", 1s, "line 0", {info("... repeated 1 times (2 total): line 0"), info("line 16")}},
        // Equal times: the first in table order goes, and without pending repeats it leaves quietly.
        {"tie goes to the first in table order", 0s, "line 0", {info("line 16")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Front fresh;
        fresh.log("line 0");
        if (c.step > 0s) fresh.log("line 0");  // one pending repeat
        for (int i = 1; i < 16; ++i) {
            fresh.now += c.step;
            fresh.log("line " + std::to_string(i));
        }
        fresh.take();
        fresh.now += 1s;
        fresh.log("line 16");
        EXPECT_EQ(fresh.take(), c.expected);
        auto table = fresh.logger->entries();
        ASSERT_EQ(table.size(), 16u);
        EXPECT_EQ(table.back().text, "line 16");
        for (auto& e : table) EXPECT_NE(e.text, c.evicted);
    }
}

TEST_F(Collapse, FlushWritesPendingSummariesInTableOrderThenFlushesTheOutputs) {
    log("a");
    log("b");
    log("c");
    log("b");
    log("a");
    log("a");
    take();
    logger->flush();
    EXPECT_EQ(take(), (std::vector<Written>{info("... repeated 2 times (3 total): a"),
                                            info("... repeated 1 times (2 total): b"), {Level::Error, "", "<flush>"}}));
    log("a");  // still collapsed after the flush
    EXPECT_TRUE(take().empty());
    logger->flush();
    EXPECT_EQ(take(), (std::vector<Written>{info("... repeated 1 times (4 total): a"), {Level::Error, "", "<flush>"}}));
}

TEST_F(Collapse, LevelAndTargetArePartOfWhatMakesALineTheSame) {
    log("x", Level::Info, "t");
    log("x", Level::Warn, "t");
    log("x", Level::Info, "u");
    log("x", Level::Warn, "t");
    EXPECT_EQ(take(), (std::vector<Written>{info("x"), {Level::Warn, "t", "x"}, {Level::Info, "u", "x"}}));
    EXPECT_EQ(logger->entries().size(), 3u);
    logger->flush();
    // The summary keeps the entry's level and target.
    EXPECT_EQ(take().front(), (Written{Level::Warn, "t", "... repeated 1 times (2 total): x"}));
    // Records the outputs do not take are not counted either.
    log("quiet", Level::Debug);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(logger->entries().size(), 3u);
}

TEST(CollapseLock, ARecordThatMeetsTheTableHeldIsWrittenInFullAndAPoisonedTableStaysOpen) {
    auto inner = std::make_unique<Recorder>();
    Recorder* out = inner.get();
    std::promise<void> inside, release;
    auto release_future = release.get_future().share();
    std::atomic<int> mode{0};  // 1: the next clock read blocks; 2: it throws
    CollapsingLogger logger(std::move(inner), [&]() -> ks_base::Clock::Monotonic {
        int m = mode.exchange(0);
        if (m == 1) {
            inside.set_value();
            release_future.wait();
        }
        if (m == 2) throw std::runtime_error("clock failed");
        return ks_base::Clock::Monotonic{std::chrono::seconds(5)};
    });
    logger.log({Level::Info, "t", "known"});

    // Another thread is inside the collapsing step (it reads the clock under the table's lock).
    mode = 1;
    std::thread holder([&] { logger.log({Level::Info, "t", "known"}); });
    inside.get_future().wait();
    logger.log({Level::Info, "t", "known"});  // a repeat, but the table is busy
    release.set_value();
    holder.join();
    {
        std::lock_guard l(out->mutex);
        EXPECT_EQ(out->written, (std::vector<Written>{{Level::Info, "t", "known"}, {Level::Info, "t", "known"}}));
        out->written.clear();
    }
    ASSERT_EQ(logger.entries().size(), 1u);
    EXPECT_EQ(logger.entries()[0].total, 2u);  // the busy repeat was not counted

    // A failure inside the step poisons the table; from then on everything passes through.
    mode = 2;
    EXPECT_THROW(logger.log({Level::Info, "t", "fresh"}), std::runtime_error);
    logger.log({Level::Info, "t", "known"});
    logger.log({Level::Info, "t", "known"});
    logger.flush();
    EXPECT_EQ(out->written, (std::vector<Written>{{Level::Info, "t", "known"},
                                                  {Level::Info, "t", "known"},
                                                  {Level::Error, "", "<flush>"}}));
}

}  // namespace log_collapse_test
