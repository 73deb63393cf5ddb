#pragma once
// The per-seed, per-slot record that lets a restart of the game or the client neither grant an
// item twice nor lose one, its JSON text both ways, and the per-frame watch of the bound
// character's receive cursor against the received-items stream. Pure: no file, no clock, no log;
// the session owns the file, passes the time in and does the logging.

#include "ks_logic/bingo/acquisitions.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ks_logic::save_state {

// One character's place in the server's received-items stream.
struct ReceiveCursor {
    std::int64_t index = 0;          // next stream position to grant; never negative
    std::uint32_t play_time_ms = 0;  // the character's play time when the cursor was last stored
    // The furthest position the cursor has stood at for this character. A cursor taken back to
    // the save's marker walks again over items it has handed out before; written only when above
    // `index`; 0 when it is not.
    std::int64_t reached = 0;
    // The positions below this one were passed while the reconciler owned unique goods; written
    // only when above 0.
    std::int64_t goods_left = 0;

    bool operator==(const ReceiveCursor&) const = default;
};

struct SaveState {
    // The single cursor of files written before cursors were kept per character; migrated into
    // the first character bound, then stored as 0. Read as written, negative values included.
    std::int64_t last_received_index = 0;
    // Keyed by the host's save-slot number of the character.
    std::map<std::int32_t, ReceiveCursor> received_cursors;
    // One past the last stream position whose trap has been queued; never negative.
    std::int64_t traps_received_through = 0;
    // Kept in the format only: the session writes it empty and discards what it reads.
    std::set<std::int32_t> notify_granted;
    // Event flags the flag poll has already accounted for in this save.
    std::set<std::uint32_t> flag_poll_baseline;
    // The baseline was taken in this save, even when no flag was set then; written only when true.
    bool flag_poll_baseline_taken = false;
    bool starting_left_slots_normalized = true;
    bool starting_left_slots_pending = false;
    // Copies counted per progressive item name (std::string orders by bytes).
    std::map<std::string, std::int32_t> progressive_counter;
    // Highest stream position counted into progressive_counter; -1 when none.
    std::int64_t progressive_high_index = -1;
    bingo::EarnedMap bingo_earned;
    bingo::AcquiredMap bingo_acquired;
    // Runes a DeathLink kill withheld from the character of a save slot, until the restore after
    // its respawn ends; written only while any are withheld.
    std::map<std::int32_t, std::uint32_t> withheld_runes;

    bool operator==(const SaveState&) const = default;
};

// The compact JSON text of the record: eleven members in ascending byte order of their keys,
// nested objects likewise, no whitespace, no trailing newline.
std::string to_json(const SaveState& state);

// Reads the file's text; never fails. Text that is not JSON, or a value that is not an object,
// gives the default record; every member is read on its own, so one bad member leaves the others
// intact. Telling the player that the file was corrupt is the caller's business.
SaveState from_json(std::string_view text);

// What the tick measures each frame for the receive status.
struct ReceiveSnapshot {
    std::uint64_t stream = 0;  // length of the client's received-items list
    std::uint64_t cursor = 0;  // the bound character's granted_through
    bool has_inv = false;      // the host's inventory is reachable
    bool in_world = false;     // a player character is loaded in the world
    bool refused = false;      // item delivery is refused for this save

    bool operator==(const ReceiveSnapshot&) const = default;
};

struct AheadSince {
    std::uint64_t since_ms = 0;
    std::uint64_t stream = 0;

    bool operator==(const AheadSince&) const = default;
};

struct AheadWarned {
    std::uint64_t cursor = 0;
    std::uint64_t stream = 0;

    bool operator==(const AheadWarned&) const = default;
};

// Carried from frame to frame for the whole session; a reconnect does not reset it.
struct ReceiveStatusTracker {
    std::optional<AheadSince> ahead_since;  // when the cursor was first seen ahead of this stream length
    std::optional<AheadWarned> warned;      // the pair the ahead warning was last produced for
    std::optional<ReceiveSnapshot> last;    // none until the first snapshot
    std::uint64_t log_interval_ms = 30000;  // least time between status lines while nothing changes
    std::uint64_t ahead_grace_ms = 30000;   // how long the cursor may stay ahead before the warning
    std::uint64_t last_log_ms = 0;
    std::uint64_t last_change_ms = 0;
};

// Texts produced by one call; each is absent unless produced this time.
struct ReceiveStatusReport {
    std::optional<std::string> status_line;    // log at info
    std::optional<std::string> ahead_line;     // log at warn
    std::optional<std::string> player_notice;  // show as a toast

    bool operator==(const ReceiveStatusReport&) const = default;
};

// Once per frame while persistence is armed. now_ms is the session clock. A cursor ahead of the
// stream is reported, never lowered: lowering it would grant every item from there on again.
ReceiveStatusReport receive_cursor_status(ReceiveStatusTracker& tracker, const ReceiveSnapshot& snapshot,
                                          std::uint64_t now_ms);

}  // namespace ks_logic::save_state
