#pragma once
// What the player is told when another player's death reaches this world.

#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::deathlink {

// "DeathLink: {cause}" with the trimmed cause cut to 72 characters and reduced to printable ASCII
// (another player wrote it: a control character must not reach a toast or the log), or, without a cause worth
// showing, "DeathLink: killed by {source}" with the source cut to 24 characters and everything
// but printable ASCII shown as "?" ("someone" when nothing printable is left).
std::string notice_text(std::string_view source, const std::optional<std::string>& cause);
// The same notice under the name the tick's bounce step uses.
std::string incoming_notice_text(std::string_view source, const std::optional<std::string>& cause);

}  // namespace ks_logic::deathlink
