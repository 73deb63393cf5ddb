#pragma once
// The log lines of reading and writing the player's rune count.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ks_logic::runes {

// "runes: {held} held {context}", or the UNREADABLE line when `GameDataMan` is down.
std::string held_log_line(std::string_view context, bool readable, std::uint32_t held);

// The line of one write and whether it landed. `readback_available` is false when nothing could
// be written (the REFUSED line).
std::pair<std::string, bool> write_log_line(std::string_view context, bool before_readable, std::uint32_t before,
                                            std::uint32_t target, bool readback_available, std::uint32_t readback);

}  // namespace ks_logic::runes
