#pragma once
// The mod's rows on the client window's menu bar, after the shell's items, rebuilt each frame from
// the session: respec, the session's DeathLink choice, the tracker, hint toasts, the version
// refusal and lock hints.

#include <string>

#include "kestrune_tessary/core/core.hpp"

namespace platform::gfx {
class Frame;
}
namespace shared::overlay {
class MenuBar;
}

namespace kestrune_tessary::core {

// The DeathLink row's label, or nothing before the seed's slot data is applied.
std::optional<std::string> death_link_label(const CoreState& state);
// The lock-hint row's label, or nothing without statistics.
std::optional<std::string> lock_hint_label(const CoreState& state);

void settings_rows(CoreState& state, platform::gfx::Frame& frame, shared::overlay::MenuBar& bar);

}  // namespace kestrune_tessary::core
