/*
 * Checks how a probe switch is decided from an environment variable and the probes map, and how
 * the active probes are logged once. The first tests build a local ProbeSet, give it a map through
 * set_from_config or the write lock, hold variables with ScopedEnv, and compare the answers of the
 * query methods. Two of them cover answers kept between queries, off a frame and on one. The
 * ActiveLine tests use the process-wide set instead, whose map and logged state outlast a test, so
 * each sets its own map and the fixture resets the logged state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"

namespace probes_test {

using shared::probes::ProbeMap;
using shared::probes::ProbeSet;

// Sets (or, given nothing, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change, because setenv and unsetenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    // Empty means the variable was not set, which differs from set to an empty string: the
    // destructor unsets in the first case and writes back "" in the second.
    std::optional<std::string> old_;
};

constexpr const char* kEnv = "KS_PROBES_TEST_SWITCH";

TEST(ProbeSet, BeforeTheFileIsReadOnlyTheEnvironmentCounts) {
    ProbeSet set;
    ScopedEnv unset(kEnv, nullptr);
    // With neither a variable nor a map this query answers on, while is_enabled answers off for
    // the same state.
    EXPECT_TRUE(set.is_enabled_env_first(kEnv, "update_check"));
    EXPECT_FALSE(set.is_enabled(kEnv, "esd"));
    EXPECT_EQ(set.value(kEnv, "esd"), std::nullopt);

    // An empty value still counts as set, since is_enabled asks only whether the variable is
    // present.
    ScopedEnv on(kEnv, "");
    EXPECT_TRUE(set.is_enabled(kEnv, "esd"));
}

struct EnvFirstCase {
    const char* env;        // nullptr: not set
    // No value means the map has no such entry; the map itself is still set.
    std::optional<bool> in_map;
    bool expected;
};

class EnvFirst : public ::testing::TestWithParam<EnvFirstCase> {};

// The variable decides first, then the map entry, then the default, which is on. For example, "0"
// with a true entry gives off, and no variable with a false entry gives off.
TEST_P(EnvFirst, Decides) {
    const auto& c = GetParam();
    ProbeSet set;
    ProbeMap map;
    if (c.in_map) map["update_check"] = *c.in_map;
    set.set_from_config(map);
    ScopedEnv env(kEnv, c.env);
    EXPECT_EQ(set.is_enabled_env_first(kEnv, "update_check"), c.expected);
}

// Only the exact texts "0" and "false" switch off; "False", " 0", "no" and the empty string all
// leave the probe on.
INSTANTIATE_TEST_SUITE_P(
    Probes, EnvFirst,
    ::testing::Values(EnvFirstCase{"0", std::nullopt, false},
                      EnvFirstCase{"false", std::nullopt, false},
                      EnvFirstCase{"False", std::nullopt, true},
                      EnvFirstCase{"no", std::nullopt, true},
                      EnvFirstCase{"", std::nullopt, true},
                      EnvFirstCase{" 0", std::nullopt, true},
                      EnvFirstCase{nullptr, std::nullopt, true},
                      EnvFirstCase{nullptr, false, false},
                      EnvFirstCase{nullptr, true, true},
                      EnvFirstCase{"1", false, true},
                      EnvFirstCase{"0", true, false},
                      // A value that is not valid Unicode is ignored; the map decides.
                      EnvFirstCase{"\xff", false, false},
                      EnvFirstCase{"\xff", std::nullopt, true}));

TEST(ProbeSet, EnvironmentSwitchesOnWhateverItsValue) {
    ProbeSet set;
    set.set_from_config({{"traps", false}});
    {
        // Here "0" switches the probe on, unlike in is_enabled_env_first, where the same text
        // switches it off.
        ScopedEnv zero(kEnv, "0");
        EXPECT_TRUE(set.is_enabled(kEnv, "esd"));
        // The answer names the source that switched the probe on, not the content of the variable.
        EXPECT_EQ(set.value(kEnv, "esd"), "env KS_PROBES_TEST_SWITCH");
    }
    ScopedEnv unset(kEnv, nullptr);
    // A false entry gives the same answers as a missing one: off, and no source.
    EXPECT_FALSE(set.is_enabled(kEnv, "traps"));
    EXPECT_EQ(set.value(kEnv, "traps"), std::nullopt);
}

TEST(ProbeSet, MapEntriesAreMatchedExactly) {
    ProbeSet set;
    ScopedEnv unset(kEnv, nullptr);
    set.set_from_config({{"traps", true}});
    EXPECT_TRUE(set.is_enabled(kEnv, "traps"));
    EXPECT_EQ(set.value(kEnv, "traps"), "tyconfig probes.traps");
    EXPECT_FALSE(set.is_enabled(kEnv, "Traps"));
    EXPECT_FALSE(set.is_enabled(kEnv, "trap"));

    // The new map replaces the old one whole, so the earlier traps entry is gone rather than
    // merged.
    set.set_from_config({});
    EXPECT_FALSE(set.is_enabled(kEnv, "traps"));
    // Present but empty: an on-by-default switch stays on.
    EXPECT_TRUE(set.is_enabled_env_first(kEnv, "trap_feel"));
}

TEST(ProbeSet, APanicUnderTheWriteLockPoisonsEveryLaterQuery) {
    ProbeSet set;
    set.set_from_config({{"esd", true}});
    // The throw happens while the lock is alive, so the lock is released by stack unwinding; that
    // is what marks the set as poisoned.
    EXPECT_THROW(
        {
            auto lock = set.write();
            lock.map()->clear();
            throw ks_base::Panic("while replacing");
        },
        ks_base::Panic);
    EXPECT_TRUE(set.is_poisoned());
    EXPECT_THROW((void)set.is_enabled(kEnv, "esd"), ks_base::Panic);
    EXPECT_THROW((void)set.is_enabled_env_first(kEnv, "esd"), ks_base::Panic);
    ScopedEnv unset(kEnv, nullptr);
    EXPECT_THROW((void)set.value(kEnv, "esd"), ks_base::Panic);
}

TEST(ProbeSet, ReleasingTwiceAndReleasingWithoutAPanic) {
    ProbeSet set;
    {
        auto lock = set.write();
        lock.map() = ProbeMap{{"hover", true}};
        // Two explicit releases are followed by the destructor at the closing brace. None of them
        // may poison the set or lose the map written above.
        shared::probes::release_write_lock(lock);
        shared::probes::release_write_lock(lock);
    }
    EXPECT_FALSE(set.is_poisoned());
    EXPECT_EQ(set.lookup("hover"), true);
}

// The answers are kept between queries until the environment changes: after every kind of change,
// made on this thread or another, each query answers as a fresh read of the variable would.
TEST(ProbeSet, EveryChangeOfTheEnvironmentIsSeenByTheNextQuery) {
    constexpr const char* kOther = "KS_PROBES_TEST_OTHER";
    ProbeSet set;
    set.set_from_config({});
    ScopedEnv start(kEnv, nullptr);
    ScopedEnv other_start(kOther, nullptr);
    // Compares each query with getenv at this moment. With "0", for instance, is_enabled must be
    // true and is_enabled_env_first false. The second variable shows that an answer kept for one
    // name is not given for another.
    const auto expect_fresh = [&](const char* step) {
        SCOPED_TRACE(step);
        const char* fresh = std::getenv(kEnv);
        EXPECT_EQ(set.is_enabled(kEnv, "esd"), fresh != nullptr);
        const std::string_view text = fresh ? fresh : "";
        EXPECT_EQ(set.is_enabled_env_first(kEnv, "esd"), fresh == nullptr || (text != "0" && text != "false"));
        EXPECT_EQ(set.value(kEnv, "esd"),
                  fresh ? std::optional<std::string>("env KS_PROBES_TEST_SWITCH") : std::nullopt);
        EXPECT_EQ(set.is_enabled(kOther, "traps"), std::getenv(kOther) != nullptr);
        EXPECT_EQ(shared::probes::env_value(kEnv), fresh ? std::optional<std::string>(fresh) : std::nullopt);
    };
    expect_fresh("unset");
    ::setenv(kEnv, "1", 1);
    expect_fresh("set");
    ::setenv(kEnv, "0", 1);
    expect_fresh("overwritten with 0");
    ::setenv(kEnv, "1", 1);
    expect_fresh("back to 1");
    ::setenv(kEnv, "0", 0);
    // With a last argument of 0, setenv leaves an existing variable alone, so the value is still
    // "1".
    expect_fresh("not overwritten");
    ::setenv(kOther, "x", 1);
    expect_fresh("another variable added");
    ::unsetenv(kEnv);
    expect_fresh("unset again");
    ::setenv(kEnv, "0", 1);
    expect_fresh("set to a value it had before");
    ::unsetenv(kOther);
    expect_fresh("the other one removed");
    // The join comes before the next query, so no setenv runs while another thread reads the
    // environment.
    std::thread([&] { ::setenv(kEnv, "false", 1); }).join();
    expect_fresh("changed by another thread");
    // A new thread has no answers of its own yet, so this also covers state kept per thread.
    std::thread([&] { expect_fresh("asked from another thread"); }).join();
    ::unsetenv(kEnv);
    std::thread([&] { expect_fresh("unset, asked from that thread again"); }).join();
    expect_fresh("unset, asked here");
}

// On a frame of the game the environment is looked at once: a change made during the frame is
// seen from the next frame on, and at once off a frame.
TEST(ProbeSet, OnAFrameTheEnvironmentIsLookedAtOnce) {
    ProbeSet set;
    set.set_from_config({});
    ScopedEnv start(kEnv, nullptr);
    {
        shared::logging::FrameLines frame;
        // The first query of the frame fixes what the frame sees: unset, even after the setenv
        // below.
        EXPECT_FALSE(set.is_enabled(kEnv, "esd"));
        ::setenv(kEnv, "1", 1);
        EXPECT_FALSE(set.is_enabled(kEnv, "esd"));
        EXPECT_EQ(shared::probes::env_value(kEnv), std::nullopt);
        {
            // Opening a nested scope does not start a new frame, so the variable is not looked at
            // again.
            shared::logging::FrameLines nested;  // the same frame
            EXPECT_FALSE(set.is_enabled(kEnv, "esd"));
        }
    }
    {
        // The outer scope above has ended, so this one is a new frame and sees "1".
        shared::logging::FrameLines frame;
        EXPECT_TRUE(set.is_enabled(kEnv, "esd"));
        EXPECT_EQ(shared::probes::env_value(kEnv), std::optional<std::string>("1"));
    }
    ::unsetenv(kEnv);
    EXPECT_FALSE(set.is_enabled(kEnv, "esd"));
}

// A map written through the write lock itself counts as much as one set from the file.
TEST(ProbeSet, AMapWrittenUnderTheWriteLockIsSeenByIsEnabled) {
    ProbeSet set;
    ScopedEnv unset(kEnv, nullptr);
    // Asking before the write matters: an off answer kept from here must not survive the change of
    // the map.
    EXPECT_FALSE(set.is_enabled(kEnv, "hover"));
    {
        // The braces end the write lock before the next query. The map is assigned whole here,
        // while the later write edits the existing one in place.
        auto lock = set.write();
        lock.map() = ProbeMap{{"hover", true}};
    }
    EXPECT_TRUE(set.is_enabled(kEnv, "hover"));
    EXPECT_FALSE(set.is_enabled(kEnv, "esd"));
    {
        auto lock = set.write();
        (*lock.map())["hover"] = false;
    }
    EXPECT_FALSE(set.is_enabled(kEnv, "hover"));
    set.set_from_config({{"esd", true}});
    EXPECT_TRUE(set.is_enabled(kEnv, "esd"));
    EXPECT_FALSE(set.is_enabled(kEnv, "hover"));
}

// ---- the process-wide set and the active-probe line ------------------------------------------

class ActiveLine : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& probe : shared::probes::ProbeCatalogue) {
            env_.push_back(std::make_unique<ScopedEnv>(std::string(probe.env).c_str(), nullptr));
        }
        // The line is logged once per process until reset, so without this a line logged by an
        // earlier test would silence this one.
        shared::probes::reset_logged();
    }
    void TearDown() override { shared::probes::reset_logged(); }

private:
    // Held by pointer because a ScopedEnv can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

constexpr const char* kActive =
    "probes: ACTIVE -- {}. These are diagnostics; they change logging, and an ARM flag can "
    "change behaviour.";

// Puts the names in place of the two characters "{}", so "traps" gives a line starting "probes:
// ACTIVE -- traps."
std::string active(const std::string& names) {
    std::string line = kActive;
    return line.replace(line.find("{}"), 2, names);
}

// The expected line has esd before traps although the map literal lists traps first. The false
// hover entry is left out, and so is ability, though it is true. The arm probe counts as active
// because its variable is present, even as "0".
TEST_F(ActiveLine, ListsActiveProbesOnceInCatalogueOrder) {
    shared::probes::set_from_config({{"traps", true}, {"esd", true}, {"hover", false}, {"ability", true}});
    ScopedEnv arm("KS_DOWNSTATE_PROBE_ARM", "0");
    ks_base::log::Capture capture;
    shared::probes::log_active_once(shared::probes::ProbeCatalogue);
    shared::probes::log_active_once(shared::probes::ProbeCatalogue);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ks_base::log::Level::Info);
    EXPECT_EQ(lines[0].target, "shared::probes");
    EXPECT_EQ(lines[0].message, active("esd, downstate_arm, traps"));
}

TEST_F(ActiveLine, AChangedProbesObjectIsLoggedAgain) {
    shared::probes::set_from_config({{"traps", true}});
    ks_base::log::Capture capture;
    shared::probes::log_active_once(shared::probes::ProbeCatalogue);

    // What the core session does when the file's probes change while the game runs.
    shared::probes::set_from_config({});
    // Without the reset the next call would write nothing, because the traps line has already been
    // logged.
    shared::probes::reset_logged();
    shared::probes::log_active_once(shared::probes::ProbeCatalogue);
    shared::probes::log_active_once(shared::probes::ProbeCatalogue);

    EXPECT_THAT(capture.messages(), ::testing::ElementsAre(active("traps"), "probes: none active"));
}

TEST_F(ActiveLine, ConcurrentCallersWriteOneLine) {
    shared::probes::set_from_config({});
    ks_base::log::Capture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { shared::probes::log_active_once(shared::probes::ProbeCatalogue); });
    }
    // All eight callers must have finished before the lines are counted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(capture.count("probes: none active"), 1u);
}

TEST_F(ActiveLine, UpdateCheckSwitchFromTheFileAndTheEnvironment) {
    ScopedEnv unset("KS_UPDATE_CHECK", nullptr);
    shared::probes::set_from_config({{"update_check", false}});
    EXPECT_FALSE(shared::probes::is_enabled_env_first("KS_UPDATE_CHECK", "update_check"));
    // The variable now outranks the false entry that decided the query above.
    ScopedEnv on("KS_UPDATE_CHECK", "1");
    EXPECT_TRUE(shared::probes::is_enabled_env_first("KS_UPDATE_CHECK", "update_check"));
}

}  // namespace probes_test
