#include "kestrune_tessary/overlay/mod_overlay.hpp"

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/message_part.hpp"
#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/overlay/hint_notices.hpp"
#include "kestrune_tessary/overlay/map_publishing.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/settings_rows.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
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
                                                ks_base::Clock::Monotonic at) {
    return core::format_message_part(state_.driver, state_.seed, part, at);
}

std::unique_ptr<shared::overlay::ModOverlay> make_mod_overlay(CoreState& state) {
    return std::make_unique<CoreModOverlay>(state);
}

void register_overlay_slots() {
    register_hint_notice_steps();
    register_map_publishing_steps();
    register_tracker_window_step();
    // The tracker's and the lock hints' view of the old seed.
    register_seed_reset(SeedResetSlot::tracker_tables, [](const SeedResetParts& state) {
        state.view.tracker_names = {};
        state.view.lock_hint_purchase_queue.clear();
    });
    register_seed_reset(SeedResetSlot::tracker_regions, [](const SeedResetParts& state) {
        state.seed.tracker_regions = {};
        state.view.tracker_region_names = {};
    });
    register_seed_reset(SeedResetSlot::overlay_state, [](const SeedResetParts& state) {
        state.view.lock_hint_stats.reset();
        state.view.lock_hint_computed_at = 0;
        state.view.lock_hint_intro_shown = false;
        state.view.lock_hint_affordable.reset();
    });
}

}  // namespace kestrune_tessary::core
