#pragma once
// Display forms of this world's location names. A name carries decorations for machines: its
// guarding flag (" [f1234]"), its map tile (" (m10_01_02_03)") and a clause naming the other ways
// it is granted (", may be sweep-granted by ..." or ", also granted by ..."). The log form drops or
// rewrites them for the connection log; the overlay form reads naturally in the tracker. Positions
// are byte positions; every marker is ASCII, so cuts keep the text valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::log_location {

inline constexpr std::string_view kSweepMarker = ", may be sweep-granted by ";
inline constexpr std::string_view kAlsoMarker = ", also granted by ";
inline constexpr std::string_view kOverlayClause = "; can also complete after defeating ";

// Where the grant clause starts: the earlier of the two markers.
std::optional<std::size_t> find_grant_clause(std::string_view label);

// Modes: 0 cuts the clause and what follows; 2 keeps the label whole; any other rewrites the
// clause's marker into ", sweep: ". `mark_p` puts "[P] " in front, `mark_s` "[S] ".
std::string format_line(std::string_view label, bool mark_p, std::uint8_t mode, bool mark_s);

// "Place — Item; can also complete after defeating Boss, Region" for
// "Region :: Place - Item, may be sweep-granted by Boss (m10_01_02_03) [f1234]".
std::string overlay_label(std::string_view label);

// Every occurrence of `marker` replaced by "; can also complete after defeating ".
std::string replace_all(std::string_view text, std::string_view marker);

}  // namespace ks_logic::log_location
