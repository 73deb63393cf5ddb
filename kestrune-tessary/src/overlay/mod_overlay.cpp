#include "kestrune_tessary/overlay/mod_overlay.hpp"

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/message_part.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/settings_rows.hpp"
#include "kestrune_tessary/progression/respec.hpp"

namespace kestrune_tessary::core {

void CoreModOverlay::render_overlay(platform::gfx::Frame& frame) {
    if (respec::RespecActive.load(std::memory_order_acquire)) return;
    core::render_overlay(state_, frame);
}

void CoreModOverlay::settings_rows(platform::gfx::Frame& frame, shared::overlay::MenuBar& bar) {
    core::settings_rows(state_, frame, bar);
}

std::string CoreModOverlay::format_message_part(const tessary_rs::client::TextPart& part,
                                                shared::Clock::Monotonic at) {
    return core::format_message_part(state_, part, at);
}

}  // namespace kestrune_tessary::core
