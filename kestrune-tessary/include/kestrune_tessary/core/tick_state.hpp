#pragma once
// The core tick's own bookkeeping from tick to tick.

#include <cstdint>

#include "ks_base/clock.hpp"

namespace kestrune_tessary::core {

// The tick's counters and latches (written by core_tick and the bounces).
struct TickState {
    // When the session was built: the zero of the core clock.
    ks_base::Clock::Monotonic started_at;
    std::uint32_t tick_counter = 0;  // wraps
    // The one-off works that gave way on the tick before (`take_share_turn`), and on this one.
    std::uint8_t shares_owed = 0;
    std::uint8_t shares_owed_next = 0;
    // Whether the DeathLink detection ran on the last tick, and the driver's connection it last
    // ran on while connected.
    bool death_detection_running = false;
    std::uint64_t death_detection_connection = 0;
    // Whether this session has put the add-item hook in place.
    bool add_item_hook_installed = false;
};

}  // namespace kestrune_tessary::core
