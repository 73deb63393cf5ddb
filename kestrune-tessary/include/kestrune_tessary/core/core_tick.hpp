#pragma once
// The core tick: the one per-frame function of the session, run by the connection driver on the
// host's task thread with the session locked, while connected and once the player has been in the
// world long enough. It drives every feature from one place, as a fixed sequence of phases.
//
// The sequence is a table (`phases()`): each row has its place in the frame, and a feature fills
// its row without moving the others. Most phases test a latch or an empty queue and return. Only
// two may end a frame early (the companion-library sync and the bingo board gate); a phase may
// also skip forward, never back. The report step runs in the first half and again after each
// later phase that finds checks.
//
// Log target: "kestrune_tessary::core".

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks_base/clock.hpp"
#include "kestrune_tessary/core/core.hpp"

namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::core {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::core";

// What one tick hands from phase to phase; it lives for that tick only.
struct TickFrame {
    // The room's seed name, copied once per tick while connected.
    std::optional<std::string> room_seed;
    // The grant gate, computed once per tick before the check report.
    bool grant_gate = false;
    // Regions the grant loop opened this tick, in order (filled by the lock riders).
    std::vector<std::string> opened_regions;
    // Status lines of the region steps, shown on the console by the region-lines phase.
    std::vector<std::string> region_status;
    // The periodic RegionSync batch the region progression chose, sent by the region-lines phase.
    std::vector<std::string> region_sync_batch;
    // Set by the slot-data application on the tick that puts its tables in place.
    bool slot_data_finished = false;
    // Set once the item reconciler's step has bound the cursor and installed the bingo state
    // ahead of its pass, so that the binding phase after it does not look them up again.
    bool bingo_looked_up = false;
    // Set once one of the one-off works spread over ticks has taken its share in this tick.
    bool one_off_share_taken = false;
    // When the tick began: work that a tick may cut short measures its share from here, so what
    // the phases before it took counts too.
    std::chrono::steady_clock::time_point began = ks_base::work_now();
};

// What a phase may use besides its own parts of the state: the connection (its client and its
// log), the session's clock and the notices on screen.
struct TickContext {
    shared::core::ConnectionDriver& driver;
    ks_base::Clock& clock;
    ks_logic::toast::ToastQueue& toasts;
};

// The tick context of a session (the tick table hands it to the phases that take their parts).
TickContext tick_context(CoreState& state);

// What a phase tells the tick to do next.
struct PhaseResult {
    enum class Kind : std::uint8_t { next, end_frame, skip_to };
    Kind kind = Kind::next;
    std::uint8_t target = 0;  // with skip_to: the phase to go on with

    static constexpr PhaseResult next() { return {}; }
    static constexpr PhaseResult end_frame() { return {Kind::end_frame, 0}; }
    static constexpr PhaseResult skip_to(std::uint8_t phase) { return {Kind::skip_to, phase}; }
    friend bool operator==(const PhaseResult&, const PhaseResult&) = default;
};

using PhaseFn = PhaseResult (*)(CoreState&, TickFrame&);

struct Phase {
    std::uint8_t number = 0;  // its place in the frame, from 1
    std::string_view name;
    PhaseFn run = nullptr;
    // Whether the phase may end the frame; any other phase that tries is a broken invariant.
    bool may_end_frame = false;
    // Whether the report step runs again right after the phase (it found checks of its own).
    bool report_after = false;
};

// The phases of one tick, in their fixed order.
std::span<const Phase> phases();

// One-off works spread over ticks that come at the same time (after the world entry of a large
// seed), each cut at a time budget of its own.
enum class OneOffShare : std::uint8_t { map_progression = 1, scout_reply = 2 };

// Whether `work` may take its share in this tick: one share a tick, and a work that gave way on
// the tick before goes first. Asked only when the work has a share to take.
bool take_share_turn(CoreState& state, TickFrame& frame, OneOffShare work);

// One tick of the session.
void tick(CoreState& state);

// The configuration watch of one frame: new probe switches apply at once, and an edit of url, slot
// or password connects with the new settings (also while the connection is down).
void watch_config(CoreState& state);

// Runs `table` in order on one frame; `tick` is this over `phases()`.
void run_phases(std::span<const Phase> table, CoreState& state, TickFrame& frame);

// The connected client, or null while there is none or it is not connected.
tessary_rs::client::Client* connected_client(CoreState& state);

// Milliseconds on the session's clock: the time elapsed since the session state was built.
std::uint64_t core_clock_ms(const CoreState& state);

}  // namespace kestrune_tessary::core
