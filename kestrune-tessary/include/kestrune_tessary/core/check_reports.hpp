#pragma once
// The road of a found location to the server: every source of checks (the add-item hook's queue,
// the flag poll, the sweeps, shop and offline discovery, bingo rewards) hands its locations to
// `play_collect_cue`, which cues the player and adds them to the pending-check set; the report step
// sends that set once connected and keeps whatever could not be sent for the next tick.
//
// Everything here runs on the host's task thread with the session locked.
// Log target: "kestrune_tessary::core".

#include <cstdint>
#include <span>
#include <string_view>

#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/tick_context.hpp"

namespace kestrune_tessary::core {

// The system sound of the collect cue.
inline constexpr std::string_view kCollectCueAlias = "SystemAsterisk";

// Cues the player when the pickup is due one (with "sound_cue" switched on) and adds every id to
// the pending-check set.
void play_collect_cue(const TickContext& ctx, CheckState& checks, std::span<const std::int64_t> locations);

// Sends the pending checks that the server does not know as checked yet, in ascending order.
// Nothing is sent (and the checks stay pending) while not connected or while the loaded save is
// refused; a failed send is retried by the next call, with one warning per streak of failures.
// An id that is not one of this slot's locations is dropped with one warning. The checks sent are
// kept: on each new connection those the server does not list as checked are pending again.
void report_checks(const TickContext& ctx, CheckState& checks);

}  // namespace kestrune_tessary::core
