#pragma once
// The key items and great runes in the core tick: the names of every item received so far (kept
// up as the stream grows), and the tick's great-rune passes on the locations the possession map
// waits for.

#include <cstddef>
#include <cstdint>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"

namespace kestrune_tessary::core {

// The received-name set of this connection's stream, brought up to date by at most
// kReceivedNamesSlice stream items per call. A new connection or a shorter stream starts it
// again beside the set in use, which is handed on until the new one is complete. Empty while no
// client is connected.
inline constexpr std::size_t kReceivedNamesSlice = 2048;
const keyitems::ReceivedNameSet& received_name_set(const TickContext& ctx, ReceiveState& receive);
const keyitems::ReceivedNameSet& received_name_set(CoreState& state);
// The generation of the set received_name_set returned last (see ReceivedNames::generation).
std::uint64_t received_name_generation(const ReceiveState& receive);
std::uint64_t received_name_generation(const CoreState& state);

// The great-rune count the capital gate asks for; 0 until region locks are configured.
std::uint64_t required_great_runes(const CoreState& state);

// Phase 33: the possession map's locations among this seed's, those the server lists as checked,
// and, with the grant gate open, the possession, altar and capital passes.
PhaseResult key_items_phase(CoreState& state, TickFrame& frame);

}  // namespace kestrune_tessary::core
