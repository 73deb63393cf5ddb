/*
 * Tick phases that announce opened regions, report the goal to the server and backfill start
 * items, with helpers that list outstanding regions and keep a seed refusal on screen. Each phase
 * reads the state it is handed and returns next, so none of them holds up the phases after it.
 * What must survive between ticks, such as whether the goal was sent and on which connection,
 * lives in ProgressionState. The goal phase runs on every call but polls only on some ticks, and a
 * failed send is simply tried again at a later poll.
 */
#include "kestrune_tessary/core/late_phases.hpp"
#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/progression/region_sync.hpp"
#include "ks_logic/progression/region_sync.hpp"

#include <utility>

#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/progression/goal.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/shops/shop_views.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/progression/region.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace kestrune_tessary::core {

namespace {

namespace tc = tessary_rs::client;
namespace tp = tessary_rs::protocol;

// Ticks between goal polls: work is done when the tick counter is a multiple of 15, so at 15, 30,
// 45 and so on.
constexpr std::uint32_t kGoalEvery = 15;

void late_console_line(const TickContext& ctx, const std::string& text) {
    shared::core::log_rich(ctx.driver, tc::rich_text_from_str(text));
}

}  // namespace

// Returns nullopt while the viewed checks are not available, which callers must tell apart from an
// empty list, meaning no region is outstanding. The result is cached in the progression state and
// worked out again only when one of its inputs appears to have changed.
std::optional<std::vector<std::string>> regions_not_completed(const TickContext& ctx, const SeedTables& seed,
                                                              ProgressionState& progression) {
    auto viewed = shop_views::viewed_checks();
    if (!viewed) return std::nullopt;
    const tc::Client* client = connected_client(ctx);
    static const std::unordered_set<std::int64_t> kNone;
    // Without a client the checked set counts as empty. The static fallback gives the reference
    // something that outlives this call, and no set is copied.
    const auto& checked = client ? client->checked_locations : kNone;
    static const std::unordered_map<std::int64_t, std::string> kNoRegions;
    const auto& regions = seed.seed_config ? seed.seed_config->location_regions : kNoRegions;
    auto left_out = region::goal_region_name();
    OutstandingRegionsCache& cache = progression.outstanding_regions;
    // The sets are compared by size, not by content, which keeps a repeated call cheap. This
    // relies on them changing size whenever they change within one connection; the connection
    // count covers a reconnect.
    const bool same = cache.valid && cache.connection == ctx.driver.connections &&
                      cache.counted == seed.slot_locations.size() && cache.checked == checked.size() &&
                      cache.viewed == viewed->size() && cache.left_out == left_out;
    if (!same) {
        cache.regions =
            ks_logic::slot_data::outstanding_regions(seed.slot_locations, regions, left_out, checked, *viewed);
        cache.connection = ctx.driver.connections;
        cache.counted = seed.slot_locations.size();
        cache.checked = checked.size();
        cache.viewed = viewed->size();
        // Moved from only here, after the comparison and the computation above have both read it.
        cache.left_out = std::move(left_out);
        cache.valid = true;
    }
    return cache.regions;
}

// The backfill waits for a settled world: either the add-item hook has run, or the world has been
// stable for at least kBackfillStableFor. With no hook run and no stable_since the answer is
// false, however late it is. A settled world is still not enough if the ledger is behind or
// delivery was refused.
bool start_item_backfill_allowed(bool hook_ran, std::optional<ks_base::Clock::Monotonic> stable_since,
                                 ks_base::Clock::Monotonic now, bool ledger_caught_up, bool delivery_refused) {
    const bool settled = hook_ran || (stable_since && now - *stable_since >= kBackfillStableFor);
    return settled && ledger_caught_up && !delivery_refused;
}

void show_kept_refusal(const TickContext& ctx, const SeedTables& seed) {
    if (!seed.seed_refusal || seed.version_mismatch_acknowledged) return;
    // The queue refreshes an identical text, so this keeps one toast up rather than many.
    ctx.toasts.push_owned(std::string(*seed.seed_refusal), core_clock_ms(ctx));
}

// Console lines go out for each newly noted region, toasts only once the notices are primed. The
// first pass primes them even if nothing opened, so regions already open at that point do not
// raise a burst of toasts.
PhaseResult region_unlock_notices_phase(const TickContext& ctx, const SeedTables& seed, ProgressionState& progression,
                                        const TickFrame& frame) {
    const region::RegionLockConfig* config = seed.seed_config ? &seed.seed_config->region_locks : nullptr;
    for (const auto& name : frame.opened_regions) {
        // A region the riders open again (a replay after a reconnect) was announced already.
        if (!region::note_unlocked_once(name)) continue;
        late_console_line(ctx, fmt::format("{} unlocked", name));
        bool walk_in = false;
        if (config) {
            if (auto it = config->region_graces.find(name + " Lock"); it != config->region_graces.end()) {
                // An entry that exists but lists no graces marks a walk-in region. A missing entry
                // or missing config leaves walk_in false.
                walk_in = it->second.empty();
            }
        }
        std::string text = ks_logic::region::unlocked_text(name, walk_in);
        late_console_line(ctx, text);
        if (progression.region_notices_primed) ctx.toasts.push_owned(std::move(text), core_clock_ms(ctx));
    }
    progression.region_notices_primed = true;
    // The batch is built from all regions opened this frame, including those the loop skipped as
    // already announced.
    if (!frame.opened_regions.empty() && seed.slot_data_applied && region_sync::enabled()) {
        auto batch = ks_logic::region_sync::format_batch(true, frame.opened_regions, region_sync::announced_names_snapshot());
        broadcast_region_sync(ctx, seed, batch);
    }
    return PhaseResult::next();
}

namespace {

// A send only queues the frame: a connection that ends before writing it loses the goal. Every
// later connection of the seed therefore carries it once more (a status the server already has
// is harmless to send again).
void send_goal_again_on_a_new_connection(const TickContext& ctx, ProgressionState& progression) {
    // At most one successful resend per connection, and only on a poll tick.
    if (progression.goal_sent_connection == ctx.driver.connections || ctx.ticks.tick_counter % kGoalEvery != 0) return;
    tc::Client* client = connected_client(ctx);
    if (client == nullptr) return;
    if (auto sent = client->send(tp::ClientMessage{tp::StatusUpdate{tp::ClientStatus::Goal}}); !sent) {
        ks_base::log::warn(kLogTarget, "goal: set_status(Goal) failed (will retry next poll): {}",
                          tessary_rs::error::to_string(sent.error()));
        // The recorded connection stays as it was, so a later poll tries again.
        return;
    }
    progression.goal_sent_connection = ctx.driver.connections;
    ks_base::log::info(kLogTarget, "goal: ClientStatus::Goal sent again on the new connection");
}

}  // namespace

// Sends the goal once its conditions hold, then leaves later connections to the resend above.
// Nothing is judged before the progression targets are applied.
PhaseResult goal_status_phase(const TickContext& ctx, const SeedTables& seed, const CheckState& checks,
                              ReceiveState& receive, const bingo_state::BingoCard& bingo,
                              ProgressionState& progression, const TickFrame& frame) {
    if (progression.goal_sent) {
        send_goal_again_on_a_new_connection(ctx, progression);
        return PhaseResult::next();
    }
    if (!seed.seed_config || !seed.seed_config->goal) return PhaseResult::next();
    const goal::GoalConditions& goal = *seed.seed_config->goal;
    // A board goal also waits until no check is pending and no sweep flag is owed; other goals
    // need the grant gate alone.
    const bool gate = goal.bingo_board
                          ? checks.pending_checks.empty() && checks.flag_poll.owed_sweep_flags.empty() && frame.grant_gate
                          : frame.grant_gate;
    if (!gate || !seed.progression_targets_applied || ctx.ticks.tick_counter % kGoalEvery != 0) {
        return PhaseResult::next();
    }
    tc::Client* client = connected_client(ctx);
    if (client == nullptr) return PhaseResult::next();

    const auto earned = format_slot_key(bingo, receive);
    // A board's squares are the bingo pass's to judge: its last finished marks for this board.
    const std::vector<std::uint8_t>* marks = nullptr;
    // Marks from a pass over a different board are not used: the pointer stays null until the
    // hashes match.
    if (goal.bingo_board && bingo.bingo_pass.board == goal.bingo_board->hash) marks = &bingo.bingo_pass.marks;
    if (!goal::goal_reached(goal, seed.slot_locations, *client, received_name_set(ctx, receive),
                            earned ? &*earned : nullptr, marks)) {
        return PhaseResult::next();
    }
    // The client is looked up again after the goal test instead of reusing the earlier pointer.
    client = connected_client(ctx);
    if (client == nullptr) return PhaseResult::next();
    if (auto sent = client->send(tp::ClientMessage{tp::StatusUpdate{tp::ClientStatus::Goal}}); !sent) {
        ks_base::log::warn(kLogTarget, "goal: set_status(Goal) failed (will retry next poll): {}",
                          tessary_rs::error::to_string(sent.error()));
        return PhaseResult::next();
    }
    // Set only after the send succeeded; until then each poll judges the goal afresh. Recording
    // the connection with it keeps the resend from repeating the status on this same connection.
    progression.goal_sent = true;
    progression.goal_sent_connection = ctx.driver.connections;
    ks_base::log::info(kLogTarget, "goal: all goal locations complete -> ClientStatus::Goal sent");
    late_console_line(ctx, "GOAL COMPLETE! Victory sent to Tessary.");
    return PhaseResult::next();
}

// The backfill is called on every pass and receives the verdict as an argument, rather than being
// skipped when it is not allowed.
PhaseResult start_item_backfill_phase(const TickContext& ctx, const SessionStartState& session_start,
                                      const ReceiveState& receive) {
    const bool placed = start_item_backfill::run(
        start_item_backfill_allowed(detour::add_item_hook_ran(), session_start.world_stable_since, ctx.clock.now(),
                                    reconcile_io::ledger_caught_up(), reconcile_io::refusal_latched()),
        receive.bound_character);
    // The marker (or the record) passes start items the bag now holds on this very tick: a run
    // that ends before the next one would leave a later run of the reconciler owing them again.
    if (placed && receive.bound_character) reconcile_io::older_path_delivered(receive.granted_through);
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
