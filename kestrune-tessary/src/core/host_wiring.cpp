#include "kestrune_tessary/core/host_wiring.hpp"

#include <algorithm>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/checks/honeblade_lots.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/checks/mine_materials.hpp"
#include "kestrune_tessary/checks/minibaker.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/boss_grant.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/gameplay/kill_latch.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/integrations/tandem_probe.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "kestrune_tessary/shops/shop_rows.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"

namespace kestrune_tessary::core {

namespace {

std::uint32_t raise_item(std::uint32_t id) {
    if (!upgrades::automatic_upgrades_on()) return id;
    return upgrades::clamp_reinforce_level(game::GameAccess{}, true, id);
}

std::optional<std::uint32_t> blessing_level_cap(bool somber) {
    const auto track = somber ? param_guard::Track::Somber : param_guard::Track::Regular;
    if (!stone_upgrade::armed()) return param_guard::weapon_track_and_cap_locked(track);
    std::uint32_t level = somber ? stone_upgrade::affordable_somber() : stone_upgrade::affordable_regular();
    // The held level joins the stones' only with its own option: the step's switch is on with the
    // stones alone, and a held level the stones cannot pay for is not theirs to give.
    if (stone_upgrade::held_level_option()) {
        level = std::max(level, param_guard::weapon_track_and_cap_locked(track).value_or(0));
    }
    return level;
}

std::optional<host_slots::ScoutedItem> scouted_item(std::int64_t location) {
    auto entry = scout_proof::lookup(location);
    if (!entry) return std::nullopt;
    return host_slots::ScoutedItem{std::move(entry->item_name), std::move(entry->player_name),
                                   std::move(entry->player_game), entry->player_slot, entry->classification};
}

void reset_feature_process_state() {
    hover_probe::test_support::reset();
    // A new process has no talk-command detour: the next host gets its own.
    esd_probe::test_support::reset();
    check_lots::test_support::reset();
    enemy_drops::test_support::reset();
    mine_materials::test_support::reset();
    honeblade_lots::configure({});
    minibaker::configure(0);
    shop_rows::test_support::forget_originals();
    auto_equip::test_support::reset();
    core::reset_boss_grant_state();
    // The item reconciler arms on the inventory these hooks reach: a session that armed it must
    // not leave it armed, refused or with its notices for the next one.
    reconcile_io::reset_process_state();
    reconcile_io::reset_session_notices();
    reconcile_io::reset_tick_watch();
    reconcile_io::reset_resume_verdict();
    keyitems::reset_state();
    // What the start items, the flask's ladder and the start grants' warnings latched belongs to
    // the process that latched it.
    start_item_backfill::test_support::reset();
    flask::test_support::reset();
    startgrants::test_support::reset();
}

}  // namespace

void register_host_slots() {
    auto& s = host_slots::slots();
    const auto fill = [](auto& slot, auto fn) { slot.store(fn, std::memory_order_release); };
    // The add-item hook: the pickup's log line, the native sale, the check placeholder, the
    // automatic upgrade, then bingo's credit around the game's own add.
    fill(s.item_seen, &check_lots::pickup_diagnostic);
    fill(s.bag_add_taken, &shop_sell::on_bag_add);
    fill(s.placeholder_goods, &check_lots::placeholder_goods);
    fill(s.raise_item, &raise_item);
    fill(s.held_before_add, &bingo_state::held_count);
    fill(s.item_added, +[](std::uint32_t id, std::optional<std::uint32_t> before) {
        bingo_state::record_acquisition(id, before, false, 0, false);
    });
    // Bingo's board squares are never written into the game; every other write is watched.
    fill(s.flag_write_refused, &bingo_state::contains_id);
    fill(s.flag_written, &tandem_probe::record_flag_write);
    fill(s.player_killed, &deathlink::raise_kill_latch);
    fill(s.blessing_level_cap, &blessing_level_cap);
    fill(s.warp_held, +[] { return respec::RespecRequested.load() || respec::RespecHold.load(); });
    fill(s.warp_starting, +[] {
        scaling::reset_on_warp();
        scaling::reset_on_warp_lines();
    });
    fill(s.warp_made, &region::capital_warp_intercept);
    fill(s.scout_ready, &scout_proof::is_cache_ready);
    fill(s.scouted_item, &scouted_item);
    fill(s.reset_process_state, &reset_feature_process_state);
}

}  // namespace kestrune_tessary::core
