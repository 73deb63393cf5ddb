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

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/tick_context.hpp"

namespace kestrune_tessary::core {

// The tick context of a session (the tick table hands it to the phases that take their parts).
TickContext tick_context(CoreState& state);

struct SeedResetParts;
// The parts of a session its per-seed resets clear (the session's reset and the world edge hand
// them on).
SeedResetParts seed_reset_parts(CoreState& state);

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

// One tick of the session.
void tick(CoreState& state);

// The configuration watch of one frame: new probe switches apply at once, and an edit of url, slot
// or password connects with the new settings (also while the connection is down).
void watch_config(CoreState& state);

// The save file's write and the receive cursor's binding over the whole session: the tick table's
// adapters and the session's own steps hand these to the phases that write the save.
void write_save_state(CoreState& state);
void bind_receive_cursor(CoreState& state);
void unbind_receive_cursor(CoreState& state);

// Runs `table` in order on one frame; `tick` is this over `phases()`.
void run_phases(std::span<const Phase> table, CoreState& state, TickFrame& frame);

tessary_rs::client::Client* connected_client(CoreState& state);

// Milliseconds on the session's clock: the time elapsed since the session state was built.
std::uint64_t core_clock_ms(const CoreState& state);

// The same, for callers that still hold the whole session.
bool take_share_turn(CoreState& state, TickFrame& frame, OneOffShare work);

}  // namespace kestrune_tessary::core
