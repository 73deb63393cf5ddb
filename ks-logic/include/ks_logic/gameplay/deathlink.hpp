#pragma once
// What the player is told when another player's death reaches this world.

#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::deathlink {

// "DeathLink: {cause}" with the trimmed cause cut to 72 characters, or, without a cause worth
// showing, "DeathLink: killed by {source}" with the source cut to 24 characters and everything
// but printable ASCII shown as "?" ("someone" when nothing printable is left).
std::string incoming_notice_text(std::string_view source, const std::optional<std::string>& cause);

}  // namespace ks_logic::deathlink
