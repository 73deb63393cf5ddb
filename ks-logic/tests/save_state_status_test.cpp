/*
 * Feeds receive_cursor_status hand-made snapshots with explicit millisecond times and checks the
 * three optional texts of its report: the status line, the cursor-ahead log line and the player
 * notice. The tracker carries state from call to call, so each test builds its own and the order
 * of its calls is part of the case. No real clock is read, which lets the tests stand one
 * millisecond on either side of the 30000 ms limits.
 */
#include "ks_logic/core/save_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace ks_logic::save_state {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// ReceiveSnapshot.
void PrintTo(const ReceiveSnapshot& s, std::ostream* os) {
    *os << "stream=" << s.stream << " cursor=" << s.cursor << " has_inv=" << s.has_inv << " in_world=" << s.in_world
        << " refused=" << s.refused;
}
}  // namespace ks_logic::save_state

namespace save_state_status_test {

using namespace ks_logic::save_state;

// The stream comes first and the cursor second, the reverse of ahead_line and notice below. Both
// are std::uint64_t, so swapped arguments would still compile.
ReceiveSnapshot snap(std::uint64_t stream, std::uint64_t cursor, bool has_inv = true, bool in_world = true,
                     bool refused = false) {
    return ReceiveSnapshot{stream, cursor, has_inv, in_world, refused};
}

// Needs cursor > stream, or the unsigned difference wraps. ahead_line(12, 10) names the next 2
// items and a lowering to 10.
std::string ahead_line(std::uint64_t cursor, std::uint64_t stream) {
    return "recv: CURSOR AHEAD OF STREAM -- received_through=" + std::to_string(cursor) +
           " > received_items().len()=" + std::to_string(stream) + ". This is failure mode F2: the next " +
           std::to_string(cursor - stream) +
           " item(s) the room sends land BELOW the cursor and are swallowed as AlreadyPushed, so receives are "
           "stranded permanently while sends keep working, and it never self-heals. NOT clamped here on purpose -- "
           "lowering the cursor to " +
           std::to_string(stream) + " would re-grant every item from there on. (issue #293)";
}

std::string notice(std::uint64_t cursor, std::uint64_t stream) {
    return "TY: items cannot arrive. This save has received " + std::to_string(cursor) +
           " items but the room has only sent " + std::to_string(stream) +
           ". Reconnect to the room this save was started in, or report this with your client log.";
}

TEST(ReceiveStatus, FirstSnapshotAlwaysLogsWithoutHeld) {
    ReceiveStatusTracker tracker;
    const auto report = receive_cursor_status(tracker, snap(0, 0, false, false, false), 0);
    EXPECT_EQ(report.status_line,
              "recv: stream=0 cursor=0 can_grant=false (has_inv=false in_world=false refused=false)");
    EXPECT_FALSE(report.ahead_line);
    EXPECT_FALSE(report.player_notice);
}

struct CanGrantCase {
    bool has_inv, in_world, refused;
    const char* line;
};

void PrintTo(const CanGrantCase& c, std::ostream* os) {
    *os << c.line;
}

class ReceiveStatusCanGrant : public ::testing::TestWithParam<CanGrantCase> {};

// can_grant is has_inv && in_world && !refused, and each false row breaks just one of the three.
// It says nothing about waiting items: the 2/2 snapshot in the next test reads true as well.
TEST_P(ReceiveStatusCanGrant, NeedsInventoryWorldAndNoRefusal) {
    ReceiveStatusTracker tracker;
    const auto& c = GetParam();
    EXPECT_EQ(receive_cursor_status(tracker, snap(4, 3, c.has_inv, c.in_world, c.refused), 100).status_line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ReceiveStatusCanGrant,
    ::testing::Values(
        CanGrantCase{true, true, false, "recv: stream=4 cursor=3 can_grant=true (has_inv=true in_world=true refused=false)"},
        CanGrantCase{false, true, false,
                     "recv: stream=4 cursor=3 can_grant=false (has_inv=false in_world=true refused=false)"},
        CanGrantCase{true, false, false,
                     "recv: stream=4 cursor=3 can_grant=false (has_inv=true in_world=false refused=false)"},
        CanGrantCase{true, true, true, "recv: stream=4 cursor=3 can_grant=false (has_inv=true in_world=true refused=true)"}));

TEST(ReceiveStatus, UnchangedSnapshotIsRepeatedEveryIntervalWithHeldTime) {
    ReceiveStatusTracker tracker;
    const auto s = snap(2, 2);
    const std::string base = "recv: stream=2 cursor=2 can_grant=true (has_inv=true in_world=true refused=false)";
    ASSERT_TRUE(receive_cursor_status(tracker, s, 1000).status_line);

    // 30999 - 1000 is 29999 ms, one short of the interval. The line at 31000 then sets the next
    // one to 61000.
    EXPECT_FALSE(receive_cursor_status(tracker, s, 30999).status_line);
    EXPECT_EQ(receive_cursor_status(tracker, s, 31000).status_line, base + " held=30000ms");
    EXPECT_FALSE(receive_cursor_status(tracker, s, 60999).status_line);
    // held counts from the last change, not from the last line.
    EXPECT_EQ(receive_cursor_status(tracker, s, 61000).status_line, base + " held=60000ms");
}

TEST(ReceiveStatus, ClockBehindTheLastLineCountsAsNoTimePassed) {
    ReceiveStatusTracker tracker;
    const auto s = snap(2, 2);
    receive_cursor_status(tracker, s, 50000);
    // A plain unsigned 10 - 50000 would wrap to a huge elapsed time and make the line due at once.
    EXPECT_FALSE(receive_cursor_status(tracker, s, 10).status_line);
}

class ReceiveStatusChange : public ::testing::TestWithParam<ReceiveSnapshot> {};

TEST_P(ReceiveStatusChange, AnyFieldChangeLogsAtOnceAndRestartsHeld) {
    ReceiveStatusTracker tracker;
    receive_cursor_status(tracker, snap(5, 5), 0);
    const auto report = receive_cursor_status(tracker, GetParam(), 10);
    ASSERT_TRUE(report.status_line);
    EXPECT_EQ(report.status_line->find("held="), std::string::npos);
    EXPECT_EQ(tracker.last_change_ms, 10u);
    EXPECT_EQ(tracker.last_log_ms, 10u);
}

// Each row differs from the 5/5 baseline in one field, in the order stream, cursor, has_inv,
// in_world, refused. A new snapshot field needs its own row.
INSTANTIATE_TEST_SUITE_P(Fields, ReceiveStatusChange,
                         ::testing::Values(snap(6, 5), snap(5, 4), snap(5, 5, false), snap(5, 5, true, false),
                                           snap(5, 5, true, true, true)));

TEST(ReceiveStatus, CursorAheadWarnsOnceAfterGraceThenKeepsNoticing) {
    ReceiveStatusTracker tracker;
    const auto ahead = snap(10, 12);

    auto r = receive_cursor_status(tracker, ahead, 0);
    EXPECT_TRUE(r.status_line);
    EXPECT_FALSE(r.ahead_line);
    EXPECT_FALSE(r.player_notice);

    // Neither the grace period, begun at 0, nor the status interval has run out, so the whole
    // report is empty.
    r = receive_cursor_status(tracker, ahead, 29999);
    EXPECT_EQ(r, ReceiveStatusReport{});

    r = receive_cursor_status(tracker, ahead, 30000);
    EXPECT_EQ(r.ahead_line, ahead_line(12, 10));
    EXPECT_EQ(r.player_notice, notice(12, 10));
    EXPECT_TRUE(r.status_line);  // the periodic line falls due at the same moment

    // The log line is spent for the pair 12/10, but the notice is returned again while the cursor
    // stays ahead.
    r = receive_cursor_status(tracker, ahead, 30001);
    EXPECT_FALSE(r.status_line);
    EXPECT_FALSE(r.ahead_line);
    EXPECT_EQ(r.player_notice, notice(12, 10));

    // A longer stream restarts the grace period and, once it passes, warns again.
    r = receive_cursor_status(tracker, snap(11, 12), 40000);
    EXPECT_TRUE(r.status_line);
    EXPECT_FALSE(r.ahead_line);
    EXPECT_FALSE(r.player_notice);
    // Grace now runs from 40000, so 69999 is 29999 ms in and 70000 completes it.
    EXPECT_FALSE(receive_cursor_status(tracker, snap(11, 12), 69999).player_notice);
    r = receive_cursor_status(tracker, snap(11, 12), 70000);
    EXPECT_EQ(r.ahead_line, ahead_line(12, 11));
    EXPECT_EQ(r.player_notice, notice(12, 11));
}

// The grace period belongs to the stream length, the once-only mark to the pair of cursor and
// stream. With the stream still at 10 the old grace stays spent, so 13/10 warns only 500 ms after
// 12/10 did.
TEST(ReceiveStatus, CursorMovingOnTheSameStreamWarnsForTheNewPairWithoutNewGrace) {
    ReceiveStatusTracker tracker;
    receive_cursor_status(tracker, snap(10, 12), 0);
    ASSERT_TRUE(receive_cursor_status(tracker, snap(10, 12), 30000).ahead_line);

    const auto r = receive_cursor_status(tracker, snap(10, 13), 30500);
    EXPECT_EQ(r.ahead_line, ahead_line(13, 10));
    EXPECT_EQ(r.player_notice, notice(13, 10));
}

TEST(ReceiveStatus, CursorCatchingUpClearsTheAheadState) {
    ReceiveStatusTracker tracker;
    receive_cursor_status(tracker, snap(10, 12), 0);
    ASSERT_TRUE(receive_cursor_status(tracker, snap(10, 12), 30000).ahead_line);

    // Here the stream grows to meet the cursor, which stays at 12. Equal counts are not ahead, so
    // both the start time and the warned mark are dropped.
    const auto r = receive_cursor_status(tracker, snap(12, 12), 31000);
    EXPECT_FALSE(r.ahead_line);
    EXPECT_FALSE(r.player_notice);
    EXPECT_FALSE(tracker.ahead_since);
    EXPECT_FALSE(tracker.warned);

    // Falling behind the same pair again needs a fresh grace period and warns again.
    receive_cursor_status(tracker, snap(10, 12), 32000);
    EXPECT_FALSE(receive_cursor_status(tracker, snap(10, 12), 61999).ahead_line);
    // Had the warned mark survived, 12/10 would count as already reported and stay silent.
    EXPECT_EQ(receive_cursor_status(tracker, snap(10, 12), 62000).ahead_line, ahead_line(12, 10));
}

}  // namespace save_state_status_test
