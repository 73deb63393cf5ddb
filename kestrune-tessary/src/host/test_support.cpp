#include "kestrune_tessary/host/test_support.hpp"

#include <stdexcept>

#include "host/detour_state.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "host/held_levels.hpp"
#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/checks/honeblade_lots.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/checks/mine_materials.hpp"
#include "kestrune_tessary/checks/minibaker.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/shops/shop_rows.hpp"
#include "kestrune_tessary/core/boss_grant.hpp"

namespace kestrune_tessary::detour::test_support {

void reset_process_state() {
    state::reset();
    param_guard::detail::reset_held_levels();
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
    kestrune_tessary::start_item_backfill::test_support::reset();
    kestrune_tessary::flask::test_support::reset();
    kestrune_tessary::startgrants::test_support::reset();
}

std::optional<CheckItemFlags> vanilla_suppressor_table() { return state::suppressor().lock_ignore_poison()->map; }

void poison_suppressor_lock() {
    try {
        auto guard = state::suppressor().lock_ignore_poison();
        throw std::runtime_error("a failure while the suppressor was being replaced");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace kestrune_tessary::detour::test_support
