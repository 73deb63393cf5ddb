#pragma once
// The mod's rows on the client window's menu bar, after the shell's items, rebuilt each frame from
// the session: respec, the session's DeathLink choice, the tracker, hint toasts, the version
// refusal and lock hints.

#include <optional>
#include <string>

#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "shared/core.hpp"

namespace platform::gfx {
class Frame;
}
namespace shared::overlay {
class MenuBar;
}

namespace kestrune_tessary::core {

// The DeathLink row's label, or nothing before the seed's slot data is applied (`tags` are the
// applied seed's, none before).
std::optional<std::string> death_link_label(const std::optional<shared::core::SeedTags>& tags,
                                            const shared::core::ConnectionDriver& driver);
// The lock-hint row's label, or nothing without statistics.
std::optional<std::string> lock_hint_label(const OverlayViewState& view);

void settings_rows(const TickContext& ctx, OverlayViewState& view, const SeedTables& seed,
                   const std::optional<shared::core::SeedTags>& tags, platform::gfx::Frame& frame,
                   shared::overlay::MenuBar& bar);

}  // namespace kestrune_tessary::core
