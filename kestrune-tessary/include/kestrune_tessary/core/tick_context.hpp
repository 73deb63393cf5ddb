#pragma once
// What the phases of the core tick share besides the session's parts: the frame handed from phase
// to phase, the tick context (connection, clock, notices, the tick's counters) and a phase's result.
// A phase file includes this, not the session state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune_tessary/core/tick_state.hpp"
#include "ks_base/clock.hpp"
#include "ks_logic/overlay/toast.hpp"
#include "shared/core_driver.hpp"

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
// log), the session's clock, the notices on screen and the tick's counters.
struct TickContext {
    shared::core::ConnectionDriver& driver;
    ks_base::Clock& clock;
    ks_logic::toast::ToastQueue& toasts;
    // The tick's own counters: the core clock's zero and the one-off shares.
    TickState& ticks;
};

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

// One-off works spread over ticks that come at the same time (after the world entry of a large
// seed), each cut at a time budget of its own.
enum class OneOffShare : std::uint8_t { map_progression = 1, scout_reply = 2 };

// Whether `work` may take its share in this tick: one share a tick, and a work that gave way on
// the tick before goes first. Asked only when the work has a share to take.
bool take_share_turn(const TickContext& ctx, TickFrame& frame, OneOffShare work);

// The connected client, or null while there is none or it is not connected.
tessary_rs::client::Client* connected_client(const TickContext& ctx);

// Milliseconds on the session's clock: the time elapsed since the session state was built.
std::uint64_t core_clock_ms(const TickContext& ctx);

}  // namespace kestrune_tessary::core
