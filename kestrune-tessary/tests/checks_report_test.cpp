// The report step against the test server fixture over loopback.

#include <gtest/gtest.h>

#include "kestrune_tessary/core/check_reports.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace checks_report_test {

using namespace kestrune_tessary::core;
using session_test::Harness;
using session_test::location_checks;
using Ids = std::vector<std::int64_t>;

// Each test starts with a core already connected to the server. The log capture is a member, so it
// also records what connecting writes; core_warnings filters by target to keep unrelated warnings
// out of the counts.
class CheckReport : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can use core without
    // checking it again.
    void SetUp() override {
        h.start_server();
        core = h.core(h.config());
        ASSERT_TRUE(core);
        ASSERT_TRUE(Harness::connect(*core));
    }

    // Ids enter the pending set through the cue step, the same way a pickup does, and
    // report_checks then takes them from there.
    void collect(Ids ids) { play_collect_cue(tick_context(*core), core->checks, ids); }

    std::size_t core_warnings() const {
        std::size_t n = 0;
        for (const auto& line : log.lines()) {
            if (line.level == ks_base::log::Level::Warn && line.target == kLogTarget) ++n;
        }
        return n;
    }

    // Waits until the server has received `n` LocationChecks messages.
    std::vector<Ids> wait_for_reports(std::size_t n) {
        // The wait ends at n or more messages, and the list is then read afresh. Callers compare
        // it with the exact expected list, so a surplus message that has already arrived fails the
        // test too.
        h.server->wait_until([&] { return location_checks(*h.server).size() >= n; });
        return location_checks(*h.server);
    }

    Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

TEST_F(CheckReport, SendsPendingChecksOnceInAscendingOrder) {
    // Given out of order on purpose: pending_checks is a std::set, so the message carries 9001,
    // 9003, 9004.
    collect({9004, 9001, 9003});
    report_checks(tick_context(*core), core->checks);
    EXPECT_TRUE(core->checks.pending_checks.empty());

    // Found again (a flag poll echoing a pickup): the client knows it as checked, nothing is sent.
    collect({9001});
    report_checks(tick_context(*core), core->checks);
    EXPECT_TRUE(core->checks.pending_checks.empty());

    // A fresh id forces a second message. Had the repeated 9001 been sent, it would stand second
    // in the list in place of {9005}.
    collect({9005});
    report_checks(tick_context(*core), core->checks);
    EXPECT_EQ(wait_for_reports(2), (std::vector<Ids>{{9001, 9003, 9004}, {9005}}));
    EXPECT_EQ(h.checked_on_server(), (std::set<std::int64_t>{9001, 9003, 9004, 9005}));
}

TEST_F(CheckReport, IdsOutsideThisSlotAreDroppedWithOneWarningEach) {
    collect({9002, 424242, 6001});  // 6001 is the other slot's location
    report_checks(tick_context(*core), core->checks);
    collect({9003});
    report_checks(tick_context(*core), core->checks);
    // A report with nothing pending. The foreign ids were dropped by the first report, so neither
    // this call nor the one before it warns about them again.
    report_checks(tick_context(*core), core->checks);

    // The valid 9002 still goes out although it was collected together with two foreign ids; those
    // are taken out one by one and do not spoil the batch.
    EXPECT_EQ(wait_for_reports(2), (std::vector<Ids>{{9002}, {9003}}));
    EXPECT_TRUE(core->checks.pending_checks.empty());
    ASSERT_EQ(core_warnings(), 2u);
    EXPECT_EQ(log.count("location 424242 is not a location of this slot"), 1u);
    EXPECT_EQ(log.count("location 6001 is not a location of this slot"), 1u);
}

TEST_F(CheckReport, FailedSendsKeepTheChecksAndWarnOncePerStreak) {
    h.fail_sends->store(true);
    collect({9001, 9002});
    // Three failing reports make one streak: both ids stay pending, report_deferred is set, and
    // one warning is written instead of three.
    for (int i = 0; i < 3; ++i) report_checks(tick_context(*core), core->checks);
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001, 9002}));
    EXPECT_TRUE(core->checks.report_deferred);
    ASSERT_EQ(core_warnings(), 1u);
    EXPECT_TRUE(log.contains("check report deferred: "));
    EXPECT_TRUE(log.contains(" (2 check(s) pending; retrying)"));

    h.fail_sends->store(false);
    // A successful send empties the set and clears the mark, which ends the streak. The next
    // failure is then a new one and may warn again.
    report_checks(tick_context(*core), core->checks);
    EXPECT_TRUE(core->checks.pending_checks.empty());
    EXPECT_FALSE(core->checks.report_deferred);

    h.fail_sends->store(true);
    collect({9003});
    report_checks(tick_context(*core), core->checks);
    report_checks(tick_context(*core), core->checks);
    // One warning from the first streak and one from the second; the repeated failure just above
    // adds none.
    EXPECT_EQ(core_warnings(), 2u);
    EXPECT_TRUE(log.contains(" (1 check(s) pending; retrying)"));

    h.fail_sends->store(false);
    report_checks(tick_context(*core), core->checks);
    // The failed attempts left nothing on the server: five failing reports and two good ones give
    // exactly two messages.
    EXPECT_EQ(wait_for_reports(2), (std::vector<Ids>{{9001, 9002}, {9003}}));
}

TEST_F(CheckReport, NothingNewToSendClearsTheDeferredMark) {
    h.fail_sends->store(true);
    collect({9001});
    report_checks(tick_context(*core), core->checks);
    // Asserted, because the check at the end proves nothing unless the mark was set first.
    ASSERT_TRUE(core->checks.report_deferred);
    h.fail_sends->store(false);

    // Another copy of the save reported it meanwhile.
    core->driver.connected_client()->location_checked[9001] = true;
    // Sending works again, but the client already holds 9001 as checked. The id leaves the pending
    // set without a message, and the mark must go with it, as no later send would be left to clear
    // it.
    report_checks(tick_context(*core), core->checks);
    EXPECT_TRUE(core->checks.pending_checks.empty());
    EXPECT_FALSE(core->checks.report_deferred);
}

TEST_F(CheckReport, RefusedSaveHoldsEveryReportUntilReleased) {
    // The refusal is recorded through a free function that takes no core, so it is not part of
    // this session's state and has to be released explicitly further down.
    kestrune_tessary::reconcile_io::record_refusal(
        kestrune_tessary::reconcile_io::SaveIdentityError::WrongSaveAtConnect);
    collect({9001});
    report_checks(tick_context(*core), core->checks);
    collect({9002});
    // The connection is up and sending works, so the refusal alone holds the ids back. They pile
    // up over both reports and leave as a single message after the release.
    report_checks(tick_context(*core), core->checks);
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001, 9002}));

    // Back at the menu with nothing armed: released.
    EXPECT_TRUE(kestrune_tessary::reconcile_io::clear_refusal_if_rearmable());
    report_checks(tick_context(*core), core->checks);
    EXPECT_TRUE(core->checks.pending_checks.empty());
    EXPECT_EQ(wait_for_reports(1), (std::vector<Ids>{{9001, 9002}}));
}

TEST_F(CheckReport, ChecksWaitWhileDisconnectedAndGoOutAfterTheReconnect) {
    h.server->drop();
    // The client learns of the drop while it is being pumped, so the test waits for that before it
    // collects. Otherwise the report could still see a live connection.
    ASSERT_TRUE(Harness::pump_until(*core, [&] { return !core->driver.connected(); }));
    collect({9004});
    report_checks(tick_context(*core), core->checks);
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9004}));
    // Being offline is not treated like a failed send: the id simply waits, without a warning.
    EXPECT_EQ(core_warnings(), 0u);

    tessary_rs::client::reconnect(core->driver);
    ASSERT_TRUE(Harness::connect(*core));
    report_checks(tick_context(*core), core->checks);
    EXPECT_TRUE(core->checks.pending_checks.empty());
    // One message in all, which shows that the report made while offline was not queued and sent a
    // second time.
    EXPECT_EQ(wait_for_reports(1), (std::vector<Ids>{{9004}}));
}

// Uses no fixture, because CheckReport would start a server and connect. Here the driver has no
// client at all, which must count neither as a deferral nor as a reason to drop the id.
TEST(CheckReportOffline, WithoutAClientNothingIsSentOrLogged) {
    Harness h;
    auto core = h.core(h.config());
    ASSERT_TRUE(core);
    ASSERT_FALSE(core->driver.client.has_value());
    // Created after the core, so warnings from building the session cannot reach the final check.
    ks_base::log::Capture log;
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    report_checks(tick_context(*core), core->checks);
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001}));
    EXPECT_FALSE(core->checks.report_deferred);
    EXPECT_TRUE(log.messages(ks_base::log::Level::Warn).empty());
}

}  // namespace checks_report_test
