#pragma once
// The opt-in ability probe: samples the menu context and the player's state each tick and logs
// every change, so a tester can see which host flags flip in menus, dialogue and the hub area.
// It only reads host memory.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune_tessary::ability_probe {

// Set once the switch has been seen on; never cleared for the process.
inline std::atomic<bool> Active{false};

// Early in each core tick: while the switch is on, sets `Active` and writes the ACTIVE line.
void check_switch();

// One sample per tick while `Active`; a line only when something changed.
void run();

// Drops the stored sample (each world entry), so the next sample writes both lines again.
void take_state();

// The raw value with the names of its set bits, e.g. "0x08[pause_menu]".
std::string menu_flags_text(std::uint8_t flags);
std::string debug_flags_text(std::uint32_t flags);
// The row of a selected full item id whose category is 0, 1, 2, 4 or 8.
std::optional<std::uint32_t> selection_row(std::uint32_t full_id);

}  // namespace kestrune_tessary::ability_probe
