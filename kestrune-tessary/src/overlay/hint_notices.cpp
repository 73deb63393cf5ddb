/*
 * Turns new client log lines into hint records, toasts and a chat answer, and tells the player how
 * near a lock hint is. hint_scan_step calls scan_hint_log, which reads on from a cursor and files
 * hints in the view, then pushes the toasts and sends the answer. lock_hint_due decides when
 * lock_hint_step runs again; that step combines ledger, server and region data into stats and
 * notices. What must last between calls, such as the cursor and the notice flags, lives in
 * OverlayViewState.
 */
#include "kestrune_tessary/overlay/hint_notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/overlay/overlay_frame.hpp"
#include "kestrune_tessary/overlay/tracker_regions.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/core/text.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::core {

namespace tc = tessary_rs::client;

namespace {

std::string text_of(const tessary_rs::InternedText& t) { return t.str(); }

}  // namespace

HintScan scan_hint_log(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view) {
    HintScan scan;
    auto& driver = ctx.driver;
    tc::Client* client = driver.connected_client();
    const auto& log = driver.log;
    // Lines appended since the last scan; those the log has dropped meanwhile are gone.
    const std::uint64_t fresh = driver.log_appended - std::min(view.hint_scan_cursor, driver.log_appended);
    // The new lines are the tail of the log. With 100 lines held, 250 appended and the cursor at
    // 245, fresh is 5 and start is 95; with the cursor at 100, fresh is 150, is capped at 100, and
    // the scan starts at 0.
    const std::size_t start = log.size() - static_cast<std::size_t>(std::min<std::uint64_t>(fresh, log.size()));
    // Moved before the client test, so lines that arrive while there is no client are skipped for
    // good.
    view.hint_scan_cursor = driver.log_appended;
    if (client == nullptr) return scan;

    tc::PlayerPtr own;
    // If the player is not found, own stays null: no line counts as the player's own, but hints
    // still go into scan.records.
    if (auto p = tc::player_by_team_slot(*client, client->team, client->slot)) own = *p;
    const auto& watched = watched_locations(seed);

    std::vector<HintedLocation> recorded;
    std::vector<std::pair<std::int64_t, std::uint32_t>> for_me;
    for (std::size_t i = start; i < log.size(); ++i) {
        const auto& fields = log[i].text.fields;
        if (const auto* chat = std::get_if<tc::print::Chat>(&fields)) {
            if (own && chat->player == own && ks_logic::text::is_serpent_hunter_request(chat->message)) {
                scan.serpent_hunter_request = true;
            }
            continue;
        }
        const auto* hint = std::get_if<tc::print::Hint>(&fields);
        if (hint == nullptr) continue;
        const auto& finder = hint->item.sender;
        const auto& receiver = hint->receiving ? hint->receiving : hint->item.receiver;
        if (!finder || !receiver) continue;
        const bool finder_is_own = own && finder == own;
        const std::int64_t location = hint->item.location.id;
        // The finder's slot is kept with the location because the location lies in another
        // player's world.
        if (!finder_is_own && own && receiver == own) for_me.emplace_back(location, finder->slot);
        scan.records.push_back(ks_logic::toast::HintToastRecord{
            text_of(hint->item.item.name), text_of(hint->item.location.name), finder->alias, receiver->alias,
            hint->item.item.id, location, finder->slot, receiver->slot});
        if (finder_is_own || watched.contains(location)) {
            recorded.push_back(HintedLocation{text_of(hint->item.item.name), receiver->alias, location, finder_is_own,
                                              hint->found});
        }
    }
    // A later hint for the same location replaces the earlier one, so a hint first logged as not
    // found turns to found when it is logged again.
    for (auto& entry : recorded) view.hinted_locations.insert_or_assign(entry.location, std::move(entry));
    view.hinted_for_me.insert(for_me.begin(), for_me.end());
    return scan;
}

void hint_scan_step(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view, std::uint64_t now) {
    HintScan scan = scan_hint_log(ctx, seed, view);
    tc::Client* client = ctx.driver.connected_client();
    const std::uint32_t own_slot = client ? client->slot : 0;
    // Runs whatever the toast switch says. The cursor has already passed these lines, so hints
    // scanned with toasts off are not shown once they are turned on.
    auto texts = ks_logic::toast::new_hint_toasts(scan.records, view.hint_toast_seen, own_slot);
    // No log line: the hint itself is in the log already.
    if (view.hint_toasts_enabled) {
        for (auto& text : texts) ctx.toasts.push_owned(std::move(text), now);
    }
    // The request is a flag, so several requests in one scan get a single answer.
    if (scan.serpent_hunter_request && client != nullptr) {
        // A failed send is dropped: the player can ask again.
        (void)client->send(tessary_rs::protocol::ClientMessage{tessary_rs::protocol::Say{std::string(kSerpentHunterAnswer)}});
    }
}

std::optional<LockHintLedgerView> lock_hint_ledger_view(const ProgressionState& progression) {
    const auto& ledger = progression.lock_hint_ledger;
    LockHintLedgerView view;
    view.bought = ledger.bought();
    view.loaded = ledger.loaded;
    view.purchases_disabled = ledger.disabled;
    view.bought_hints.reserve(ledger.ledger.size());
    for (const auto& hint : ledger.ledger) {
        view.bought_hints.push_back({hint.location, static_cast<std::int32_t>(hint.player)});
    }
    return view;
}

const std::unordered_set<std::int64_t>& watched_locations(const SeedTables&) {
    static const std::unordered_set<std::int64_t> none;
    return none;
}

void lock_hint_step(const TickContext& ctx, const SeedTables& seed, OverlayViewState& view,
                    const ProgressionState& progression, const ReceivedNamesReader& received, std::uint64_t now) {
    // Stamped even if the step gives up below; that does not delay a retry, as lock_hint_due
    // ignores the stamp while there are no stats.
    view.lock_hint_computed_at = now;
    const auto ledger = lock_hint_ledger_view(progression);
    tc::Client* client = ctx.driver.connected_client();
    if (!ledger || !ledger->loaded || ledger->purchases_disabled || client == nullptr || !seed.seed_config) {
        view.lock_hint_stats.reset();
        return;
    }
    const auto& surface = seed.seed_config->progression_surface;
    const std::uint64_t total = client->location_checked.size();
    const std::uint64_t checked_surface = count_checked_among(surface, client->checked_locations, 0, ctx);
    if (total == 0) {
        view.lock_hint_stats.reset();
        return;
    }
    ks_logic::lock_hints::PriceInputs price;
    price.surface_total = surface.size();
    price.surface_done = checked_surface;
    price.bought = ledger->bought;
    price.hint_points = ks_logic::lock_hints::hint_points(client->hint_cost, total);
    price.total_locations = total;
    const auto credit = ks_logic::lock_hints::credits(price);
    if (!credit) {
        view.lock_hint_stats.reset();
        return;
    }
    // Stored ahead of the region test, so the stats stay current even when no notice is due.
    view.lock_hint_stats = LockHintStats{credit->have, credit->cost};

    // Notices only while some lockable region (the goal's aside) is still closed.
    const auto goal = region::goal_region_name();
    const auto open = build_tracker_regions(seed, view, received);
    constexpr std::string_view suffix = " Lock";
    const bool some_closed =
        std::any_of(seed.seed_config->region_locks.region_open_flags.begin(),
                    seed.seed_config->region_locks.region_open_flags.end(), [&](const auto& entry) {
                        const std::string_view lock = entry.first;
                        // "Old Chapel Lock" yields the region "Old Chapel". A key that is just the
                        // suffix would yield an empty name, so it is left out.
                        if (!lock.ends_with(suffix) || lock.size() == suffix.size()) return false;
                        const std::string region(lock.substr(0, lock.size() - suffix.size()));
                        if (goal && region == *goal) return false;
                        return !open.contains(region);
                    });
    // Leaves the intro and affordable flags as they were, so they carry over until a notice is
    // possible again.
    if (!some_closed) return;

    if (!view.lock_hint_intro_shown) {
        view.lock_hint_intro_shown = true;
        shared::core::log_string(ctx.driver,
                                 fmt::format("Lock hints: {}/{} progression-surface checks. Tracker (F6) -> Hint next lock.",
                                             credit->have, credit->cost));
        ctx.toasts.push_owned(fmt::format("Lock hints: {}/{} -- F6 for the tracker", credit->have, credit->cost), now);
    }
    const bool affordable = credit->have >= credit->cost;
    // Fires on a change from false to true. On the first pass the optional is empty, which does
    // not equal false, so the intro stands alone. With have 3 and cost 4 the flag becomes false;
    // at have 4 the notice appears once.
    if (affordable && view.lock_hint_affordable == false) {
        shared::core::log_str(ctx.driver, "You can afford a lock hint -- Tracker (F6) -> Hint next lock.");
        ctx.toasts.push_str("You can afford a lock hint -- F6", now);
    }
    view.lock_hint_affordable = affordable;
}

bool lock_hint_due(const OverlayViewState& view, std::uint64_t now) {
    // Missing stats make the step due at once. A clock behind the stamp does too: with now 4990
    // and a stamp of 5000 the unsigned subtraction would wrap, so the order is tested first.
    return !(view.lock_hint_stats && now >= view.lock_hint_computed_at && now - view.lock_hint_computed_at < kLockHintInterval);
}

}  // namespace kestrune_tessary::core
