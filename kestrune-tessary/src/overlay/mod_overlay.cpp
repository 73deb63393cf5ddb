// The overlay's part of start-up and the shell's frame part: the one place where the overlay takes
// its parts out of the session. Each registered step hands the parts it uses to the overlay's
// functions.

#include <memory>
#include <optional>
#include <string>

#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/message_part.hpp"
#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/core/world_edge.hpp"
#include "kestrune_tessary/overlay/hint_notices.hpp"
#include "kestrune_tessary/overlay/map_publishing.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/settings_rows.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "shared/overlay.hpp"

namespace kestrune_tessary::core {

namespace {

using Out = std::optional<std::string>;

// The session's received names, brought up to date only when a step asks for them.
ReceivedNamesReader received_names(CoreState& state) {
    return [&state]() -> const keyitems::ReceivedNameSet* {
        return state.driver.connected() ? &received_name_set(tick_context(state), state.receive) : nullptr;
    };
}

// The session's bingo card as the tracker draws it; a claim records the square and saves.
TrackerBingo tracker_bingo(CoreState& state) {
    return {&state.bingo, bingo_save_key(state.bingo, state.receive), bingo_card_progress(state.bingo),
            [&state](std::int64_t location) {
                return claim_bingo_square(state.driver, state.save, state.receive, state.bingo, state.checks,
                                          state.session_start, location);
            }};
}

// The mod's frame part and its menu-bar rows over the locked session state.
class CoreModOverlay final : public shared::overlay::ModOverlay {
public:
    explicit CoreModOverlay(CoreState& state) : state_(state) {}

    // Not while a respec runs: the game then has all input and the overlay draws nothing.
    void render_overlay(platform::gfx::Frame& frame) override {
        if (respec::RespecActive.load(std::memory_order_acquire)) return;
        core::render_overlay(
            tick_context(state_), state_.view,
            [this](OverlaySlot slot, const OverlayStepInput& input) { return run_overlay_step(slot, state_, input); },
            frame);
    }

    void settings_rows(platform::gfx::Frame& frame, shared::overlay::MenuBar& bar) override {
        core::settings_rows(tick_context(state_), state_.view, state_.seed, state_.seed_tags(), frame, bar);
    }

    // The connection log's parts, with the own game's locations marked.
    std::string format_message_part(const tessary_rs::client::TextPart& part, ks_base::Clock::Monotonic at) override {
        return core::format_message_part(state_.driver, state_.seed, part, at);
    }

private:
    CoreState& state_;
};

void register_hint_notice_steps() {
    register_overlay_step(OverlaySlot::hint_scan, [](CoreState& s, const OverlayStepInput& in) {
        hint_scan_step(tick_context(s), s.seed, s.view, in.now);
        return Out{};
    });
    register_overlay_step(OverlaySlot::lock_hints, [](CoreState& s, const OverlayStepInput& in) {
        if (lock_hint_due(s.view, in.now)) {
            lock_hint_step(tick_context(s), s.seed, s.view, s.progression, received_names(s), in.now);
        }
        return Out{};
    });
}

void register_map_publishing_steps() {
    // World exit, world entry and the per-seed reset: what the engine shows belongs to the world
    // being left.
    register_seed_reset(SeedResetSlot::map_withdraw, [](const SeedResetParts& s) {
        withdraw_map_colors(s.view);
        withdraw_check_states(s.view);
    });
    register_overlay_step(OverlaySlot::map_connection, [](CoreState& s, const OverlayStepInput& in) {
        map_connection_step(s.view, in.connected);
        return Out{};
    });
    register_overlay_step(OverlaySlot::map_withdraw, [](CoreState& s, const OverlayStepInput&) {
        withdraw_map_colors(s.view);
        withdraw_check_states(s.view);
        return Out{};
    });
    register_overlay_step(OverlaySlot::pin_recording, [](CoreState& s, const OverlayStepInput& in) {
        return map_engine::pin_recording(s.view.map_pin_recorder, in.now, in.input_free);
    });
    register_overlay_step(OverlaySlot::pin_following, [](CoreState& s, const OverlayStepInput& in) {
        pin_following_step(s.view, in);
        return Out{};
    });
    register_overlay_step(OverlaySlot::map_switches, [](CoreState& s, const OverlayStepInput&) {
        apply_map_switches(s.view);
        return Out{};
    });
    register_overlay_step(OverlaySlot::map_colors, [](CoreState& s, const OverlayStepInput& in) {
        map_colors_step(tick_context(s), s.seed, s.view, s.world.in_world, in);
        return Out{};
    });
    register_overlay_step(OverlaySlot::check_states, [](CoreState& s, const OverlayStepInput& in) {
        check_states_step(tick_context(s), s.seed, s.checks, s.view, received_names(s), s.world.in_world, in);
        return Out{};
    });
}

void register_tracker_window_step() {
    register_overlay_step(OverlaySlot::tracker_window, [](CoreState& s, const OverlayStepInput& in) {
        if (in.frame) {
            draw_tracker_window(tick_context(s), s.seed, s.view, s.checks, s.progression, s.world, received_names(s),
                                tracker_bingo(s), *in.frame);
        }
        return Out{};
    });
}

}  // namespace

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
        state.view.tracker_regions = {};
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
