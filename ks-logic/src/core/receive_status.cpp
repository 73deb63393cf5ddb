/*
 * Turns successive snapshots of the receive state into optional log lines and a player notice. The
 * caller's tracker holds what is remembered between calls: the last snapshot, the log times and,
 * while the cursor exceeds the stream, when that began and which pair was logged. A call settles
 * the status line first and looks at the cursor afterwards, so one report can carry both.
 */
#include "ks_logic/core/save_state.hpp"

#include <fmt/format.h>

namespace ks_logic::save_state {

namespace {

// Elapsed time that reads as 0 rather than wrapping when the clock values are out of order.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

std::string status_line(const ReceiveSnapshot& s) {
    // The cursor's relation to the stream plays no part here, so can_grant may read true while the
    // cursor is ahead.
    const bool can_grant = s.has_inv && s.in_world && !s.refused;
    return fmt::format("recv: stream={} cursor={} can_grant={} (has_inv={} in_world={} refused={})", s.stream,
                       s.cursor, can_grant, s.has_inv, s.in_world, s.refused);
}

}  // namespace

ReceiveStatusReport receive_cursor_status(ReceiveStatusTracker& tracker, const ReceiveSnapshot& snapshot,
                                          std::uint64_t now_ms) {
    ReceiveStatusReport report;

    const bool changed = !tracker.last || *tracker.last != snapshot;
    if (changed) {
        tracker.last_change_ms = now_ms;
        report.status_line = status_line(snapshot);
        tracker.last_log_ms = now_ms;
    } else if (since(now_ms, tracker.last_log_ms) >= tracker.log_interval_ms) {
        report.status_line =
            fmt::format("{} held={}ms", status_line(snapshot), since(now_ms, tracker.last_change_ms));
        tracker.last_log_ms = now_ms;
    }
    tracker.last = snapshot;

    const std::uint64_t cursor = snapshot.cursor;
    const std::uint64_t stream = snapshot.stream;
    // Equality is the caught-up state. Clearing both records makes a later excess wait out a full
    // grace period and be logged again.
    if (cursor <= stream) {
        tracker.ahead_since.reset();
        tracker.warned.reset();
        return report;
    }

    // A stream that grew (or shrank) while the cursor stays ahead starts a new grace period.
    if (!tracker.ahead_since || tracker.ahead_since->stream != stream) {
        if (tracker.warned && tracker.warned->stream != stream) {
            tracker.warned.reset();
        }
        tracker.ahead_since = AheadSince{now_ms, stream};
    }
    if (since(now_ms, tracker.ahead_since->since_ms) < tracker.ahead_grace_ms) {
        return report;
    }

    const AheadWarned pair{cursor, stream};
    // Logged once per pair: cursor 12 with stream 9 reports 3 items a single time, and a move to
    // cursor 13 logs again without a new grace period.
    if (tracker.warned != pair) {
        tracker.warned = pair;
        report.ahead_line = fmt::format(
            "recv: CURSOR AHEAD OF STREAM -- received_through={} > received_items().len()={}. This is failure mode "
            "F2: the next {} item(s) the room sends land BELOW the cursor and are swallowed as AlreadyPushed, so "
            "receives are stranded permanently while sends keep working, and it never self-heals. NOT clamped here "
            "on purpose -- lowering the cursor to {} would re-grant every item from there on. (issue #293)",
            cursor, stream, cursor - stream, stream);
    }
    // Unlike the log line, the notice is filled on each call past the grace period.
    report.player_notice = fmt::format(
        "TY: items cannot arrive. This save has received {} items but the room has only sent {}. Reconnect to the "
        "room this save was started in, or report this with your client log.",
        cursor, stream);
    return report;
}

}  // namespace ks_logic::save_state
