#include "kestrune_tessary/overlay/settings_rows.hpp"

#include <fmt/format.h>

#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "shared/overlay.hpp"

namespace kestrune_tessary::core {

namespace {

const char* on_off(bool on) { return on ? "ON" : "off"; }

}  // namespace

std::optional<std::string> death_link_label(const CoreState& state) {
    const auto seed = state.seed_tags();
    if (!seed) return std::nullopt;
    const auto& override_choice = state.driver.death_link_override;
    return fmt::format("DeathLink: {} ({})", on_off(override_choice.value_or(seed->death_link)),
                       override_choice ? "session override" : "seed");
}

std::optional<std::string> lock_hint_label(const CoreState& state) {
    if (!state.view.lock_hint_stats) return std::nullopt;
    const auto& s = *state.view.lock_hint_stats;
    if (s.progress >= s.cost) return fmt::format("Lock hints: {}/{} -- ready", s.progress, s.cost);
    return fmt::format("Lock hints: {}/{}", s.progress, s.cost);
}

void settings_rows(CoreState& state, platform::gfx::Frame&, shared::overlay::MenuBar& bar) {
    auto row = [&bar](const std::string& label) { return bar.item(label.c_str()); };
    if (row("Respec (experimental)")) {
        // The respec step on the task thread takes the request; one already asked for or running
        // is left alone.
        if (!respec::RespecRequested.load(std::memory_order_acquire) &&
            !respec::RespecActive.load(std::memory_order_acquire)) {
            respec::RespecRequested.store(true, std::memory_order_release);
        }
    }
    if (auto label = death_link_label(state); label && row(*label)) {
        const bool seed = state.seed_tags()->death_link;
        const bool now_on = !state.driver.death_link_override.value_or(seed);
        state.driver.death_link_override = now_on;
        show_notice(state, fmt::format("DeathLink {} for this session (seed setting: {})",
                                       now_on ? "ENABLED" : "disabled", seed ? "on" : "off"));
    }
    if (row("Tracker (F6)")) state.view.tracker_open = !state.view.tracker_open;
    if (row(fmt::format("Hint toasts: {}", on_off(state.view.hint_toasts_enabled)))) {
        state.view.hint_toasts_enabled = !state.view.hint_toasts_enabled;
    }
    if (state.seed.seed_refusal) {
        // The row names the refusal it stands for: a refused bingo board is no version mismatch.
        const std::string_view what = is_bingo_refusal(*state.seed.seed_refusal) ? "BINGO SEED REFUSED" : "VERSION MISMATCH";
        const std::string label = fmt::format("{} -- {}", what,
                                              state.seed.version_mismatch_acknowledged ? "details (F6)"
                                                                                  : "acknowledge in Tracker (F6)");
        if (row(label)) state.view.tracker_open = true;
    }
    if (auto label = lock_hint_label(state); label && row(*label)) state.view.tracker_open = true;
}

}  // namespace kestrune_tessary::core
