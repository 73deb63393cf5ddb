#pragma once
// The player's rune count, read and written in one place so that every change is read back and
// logged with its reason.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune_tessary::runes {

// The held count; nothing while `GameDataMan` is down (main menu, loads).
std::optional<std::uint32_t> held();
// Logs the held count with its context ("at connect", "at world edge (epoch {})").
void read_held(std::string_view context);
// Writes `target` and reads it back; true when the read-back equals the target.
bool write(std::uint32_t target, std::string_view context);

}  // namespace kestrune_tessary::runes
