/*
 * Draws this program's rows in the shared menu bar and applies a click at once. A row is drawn and
 * tested by the same call, so its label shows the state before the click. Rows whose data is
 * absent are left out, and the label helpers signal that with an empty optional.
 */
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

// An override of false still beats a seed setting of true, since value_or tests presence: that
// case reads "DeathLink: off (session override)".
std::optional<std::string> death_link_label(const std::optional<shared::core::SeedTags>& tags,
                                            const shared::core::ConnectionDriver& driver) {
    if (!tags) return std::nullopt;
    const auto& override_choice = driver.death_link_override;
    return fmt::format("DeathLink: {} ({})", on_off(override_choice.value_or(tags->death_link)),
                       override_choice ? "session override" : "seed");
}

std::optional<std::string> lock_hint_label(const OverlayViewState& view) {
    if (!view.lock_hint_stats) return std::nullopt;
    const auto& s = *view.lock_hint_stats;
    // Reaching the cost exactly is enough: 5/5 is ready, 4/5 is not.
    if (s.progress >= s.cost) return fmt::format("Lock hints: {}/{} -- ready", s.progress, s.cost);
    return fmt::format("Lock hints: {}/{}", s.progress, s.cost);
}

void settings_rows(const TickContext& ctx, OverlayViewState& view, const SeedTables& seed,
                   const std::optional<shared::core::SeedTags>& tags, platform::gfx::Frame&,
                   shared::overlay::MenuBar& bar) {
    auto row = [&bar](const std::string& label) { return bar.item(label.c_str()); };
    if (row("Respec (experimental)")) {
        // The respec step on the task thread takes the request; one already asked for or running
        // is left alone.
        if (!respec::RespecRequested.load(std::memory_order_acquire) &&
            !respec::RespecActive.load(std::memory_order_acquire)) {
            respec::RespecRequested.store(true, std::memory_order_release);
        }
    }
    // A label exists only when tags does, which is what lets the body dereference tags.
    if (auto label = death_link_label(tags, ctx.driver); label && row(*label)) {
        const bool seed_on = tags->death_link;
        // The click flips the value in effect, not the seed's. With the seed on and no override,
        // the first click stores false and the second stores true; the override stays set, so the
        // label keeps saying "session override".
        const bool now_on = !ctx.driver.death_link_override.value_or(seed_on);
        ctx.driver.death_link_override = now_on;
        show_notice(ctx, fmt::format("DeathLink {} for this session (seed setting: {})",
                                     now_on ? "ENABLED" : "disabled", seed_on ? "on" : "off"));
    }
    if (row("Tracker (F6)")) view.tracker_open = !view.tracker_open;
    if (row(fmt::format("Hint toasts: {}", on_off(view.hint_toasts_enabled)))) {
        view.hint_toasts_enabled = !view.hint_toasts_enabled;
    }
    if (seed.seed_refusal) {
        // The row names the refusal it stands for: a refused bingo board is no version mismatch.
        const std::string_view what = is_bingo_refusal(*seed.seed_refusal) ? "BINGO SEED REFUSED" : "VERSION MISMATCH";
        const std::string label = fmt::format("{} -- {}", what,
                                              seed.version_mismatch_acknowledged ? "details (F6)"
                                                                                  : "acknowledge in Tracker (F6)");
        // This row opens the tracker and leaves it open on a second click, unlike the toggle
        // above. The acknowledgement itself is not given here.
        if (row(label)) view.tracker_open = true;
    }
    if (auto label = lock_hint_label(view); label && row(*label)) view.tracker_open = true;
}

}  // namespace kestrune_tessary::core
