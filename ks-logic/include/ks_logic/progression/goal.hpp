#pragma once
// The pure side of the seed's goal: the local boss requirement read from the slot data, the names
// of boss flags, and the one-line summary of what the goal asks the player to hold.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ks_logic::goal {

// "options"."required_boss_flags": an array of flags from 1 to 4294967295, duplicates dropped
// (first appearance kept). No "options" or no member: empty. Otherwise the error text.
std::expected<std::vector<std::uint32_t>, std::string> parse_required_boss_flags(const boost::json::value& slot);

// The two defeat flags of Velkor carry their encounter's title; any other flag is
// "boss defeat flag {}".
std::string boss_display_name(std::uint32_t flag);

// "goal: " and the parts "you must HOLD these {} item(s): {}" and "hold any {} of these {} Great
// Runes: {}" joined by "; "; nothing when neither part applies.
std::optional<std::string> requirement_text(std::span<const std::string> items,
                                            std::span<const std::string> great_runes,
                                            std::uint64_t great_runes_required);

}  // namespace ks_logic::goal
