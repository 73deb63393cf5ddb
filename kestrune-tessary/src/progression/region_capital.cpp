// The capital reconciler of the region module: the seed's capital keys, the per-frame write of
// the burn flags that match where the player stands, and the writes for a grace warp's
// destination, which the per-frame pass then leaves alone until the warp has landed.

#include "kestrune_tessary/progression/region.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/shops/shop_flags.hpp"
#include "ks_logic/progression/capital.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::region {

namespace {

constexpr std::string_view kCapitalTarget = "kestrune_tessary::region";
namespace cap = ks_logic::capital;
using cap::CapitalConfig;
using cap::CapitalState;
using cap::CapitalWrites;

// These texts are compared by content in the tick's log throttle, so two reasons with the same
// wording would count as one and the second would not be logged.
constexpr std::string_view kHolds = "flag already holds the desired value -- nothing to do";
constexpr std::string_view kUnclaimed = "neither a capital bucket nor a resolvable warp target -- nothing claimed";
constexpr std::string_view kRefused =
    "REFUSED: standing in an Ashen bucket but the world-burn flag says the world is NOT burnt. Writing ON from "
    "position alone would make a wrong load permanent and unrecoverable -- there is no position from which the "
    "latch could write OFF again (client#200). Warping to an Ashen grace still sets it: that is explicit intent";
// Only the warp path logs this. The tick returns without a word while the latch is clear, or it
// would have to throttle this line as well.
constexpr std::string_view kInert = "burn-done latch clear -- the reconciler is INERT and cannot write, by design";

// An empty config switches off both the tick and the warp path. `armed` gates nothing but the
// single log line about arming; the latch flag itself is read again on each tick.
struct Reconciler {
    std::optional<CapitalConfig> config;
    bool armed = false;
};

// The default kind 2 matches neither case the tick tests, so assigning `Override{}` is how an
// override is cleared. `play_region` has meaning only with kind 1.
struct Override {
    std::uint8_t kind = 2;  // 2 none; 1 the player was there at the warp; 0 no player at the warp
    std::uint32_t play_region = 0;
    std::uint8_t desired = cap::kNone;
};

// The last reason the tick logged for writing nothing, with the desired state it was about.
struct Reason {
    // A view is enough here because the tick only stores the constants above, which live as long
    // as the program.
    std::string_view text;
    std::uint8_t desired = cap::kNone;
    bool any = false;
};

ks_base::Poisonable<Reconciler>& reconciler() {
    static ks_base::Poisonable<Reconciler> r;
    return r;
}
ks_base::Poisonable<Override>& warp_override() {
    static ks_base::Poisonable<Override> o;
    return o;
}
ks_base::Poisonable<Reason>& last_reason() {
    static ks_base::Poisonable<Reason> r;
    return r;
}

// The returned guard holds the lock for as long as the caller keeps it; in `*locked(...) = x` that
// is until the end of the statement. A poisoned lock panics rather than going on with state that
// may be half written.
template <class T>
auto locked(ks_base::Poisonable<T>& p, std::string_view what) {
    auto guard = p.lock();
    if (!guard) ks_base::panic(fmt::format("capital reconciler: the {} lock is poisoned", what));
    return std::move(*guard);
}

// A flag the seed does not name is not read, and its field keeps its default.
CapitalState read_state(const CapitalConfig& config) {
    CapitalState state;
    state.burn = event_flags::get_flag(config.burn_flag);
    if (config.world_burn_flag) state.world_burn = event_flags::get_flag(*config.world_burn_flag);
    if (config.pre_burn_flag) state.pre_burn = event_flags::get_flag(*config.pre_burn_flag);
    return state;
}

std::uint8_t tri(const std::optional<bool>& v) {
    if (!v) return cap::kNone;
    return *v ? cap::kOn : cap::kOff;
}

// `tri` passes an unknown flag on as kNone, so the planner can tell it from one that is off.
CapitalWrites plan(bool enabled, std::uint8_t desired, const CapitalState& state) {
    return cap::plan_writes(enabled, desired, state.burn ? cap::kOn : cap::kOff, tri(state.world_burn),
                            tri(state.pre_burn));
}

std::string optional_region(const std::optional<std::uint32_t>& region) {
    return region ? fmt::format("Some({})", *region) : "None";
}

}  // namespace

// The reconciler lock is held to the end, so neither the tick nor a warp can see the old config
// beside the cleared override. Dropping the override keeps a warp made under the previous slot
// from steering the new one. The other locks are taken while this one is held; keep that order
// everywhere.
void configure_capital_reconciler(const boost::json::value& slot) {
    auto r = locked(reconciler(), "configuration");
    r->armed = false;
    *locked(warp_override(), "warp override") = Override{};
    auto config = cap::parse_capital_config(slot);
    std::vector<shop_flags::ReleaseRow> rows;
    if (!config) {
        ks_base::log::info(kCapitalTarget, "capital reconciler INERT: capital* slot_data keys absent (option off or old tyworld)");
    } else {
        ks_base::log::info(kCapitalTarget,
                          "capital reconciler configured: burn flag {}, world-burn {}, pre-burn {}, done latch {}, "
                          "ashen [{}], royal [{}], {} release row(s)",
                          config->burn_flag, cap::optional_text(config->world_burn_flag),
                          cap::optional_text(config->pre_burn_flag), config->burn_done_flag,
                          fmt::join(config->ashen_play_regions, ", "), fmt::join(config->royal_play_regions, ", "),
                          config->release_rows.size());
        for (const auto& row : config->release_rows) rows.emplace_back(row.row, row.expected, row.replacement);
    }
    // Runs without a config too, then with an empty list. The rows are copied before the config is
    // moved into the reconciler below.
    shop_flags::configure_capital_release(std::move(rows));
    r->config = std::move(config);
}

// Returns true only if each flag it wrote reads back as asked; with nothing to write it returns
// true. It does not retry, that is left to the caller.
bool apply_capital_writes(const CapitalConfig& config, const CapitalWrites& writes) {
    // Both halves are needed: the planner's value says whether to write, and the config check
    // makes the dereferences below valid.
    const bool pre = config.pre_burn_flag && writes.pre_burn != cap::kNone;
    const bool world = config.world_burn_flag && writes.world_burn != cap::kNone;
    const bool burn = writes.burn != cap::kNone;
    if (pre) event_flags::set_flag(*config.pre_burn_flag, writes.pre_burn == cap::kOn);
    if (world) event_flags::set_flag(*config.world_burn_flag, writes.world_burn == cap::kOn);
    if (burn) event_flags::set_flag(config.burn_flag, writes.burn == cap::kOn);
    // Reading starts after the last write, so a write that disturbs an earlier one is noticed too.
    // `all` stands on the right of each `&&` so that every written flag is read even after a
    // mismatch.
    bool all = true;
    if (pre) all = event_flags::get_flag(*config.pre_burn_flag) == (writes.pre_burn == cap::kOn) && all;
    if (world) all = event_flags::get_flag(*config.world_burn_flag) == (writes.world_burn == cap::kOn) && all;
    if (burn) all = event_flags::get_flag(config.burn_flag) == (writes.burn == cap::kOn) && all;
    return all;
}

void capital_reconcile_tick() {
    auto r = locked(reconciler(), "configuration");
    if (!r->config) return;
    const CapitalConfig& config = *r->config;
    // Returning before the override is looked at lets it survive the frames of a load in which
    // there is no player.
    if (tick_main_player() == 0 || !event_flags::get_flag(config.burn_done_flag)) return;
    if (!r->armed) {
        r->armed = true;
        ks_base::log::info(kCapitalTarget, "capital reconciler armed: burn-done flag {} is set -- {} now reconciled to the "
                                   "player's capital",
                          config.burn_done_flag, config.burn_flag);
    }

    const auto region = tick_play_region_id();
    // The test answers yes or no, so a known region that is not ashen counts as kOff. kNone is
    // left for the case where no region could be read.
    const std::uint8_t live = region ? (cap::in_ashen_region(config, *region) ? cap::kOn : cap::kOff) : cap::kNone;
    std::optional<std::uint8_t> overridden;
    {
        auto o = locked(warp_override(), "warp override");
        // Until the warp lands, the position still names the old place and would undo the warp's
        // write. Say the player warps from region 5, not ashen, to an ashen grace: while the
        // region reads 5 the override keeps kOn, though `live` is kOff. Once it reads anything
        // else, or nothing, the override is cleared and position decides again.
        const bool stays = (o->kind == 1 && region && *region == o->play_region) || (o->kind == 0 && !region);
        if (stays) {
            overridden = o->desired;
        } else {
            *o = Override{};
        }
    }

    const CapitalState before = read_state(config);
    const std::uint8_t burn = before.burn ? cap::kOn : cap::kOff;
    std::uint8_t desired = cap::kNone;
    std::string_view reason;
    // The order of these cases matters: a pending warp outranks position, and an unknown position
    // must be ruled out before `live` is compared with the burn flag.
    if (overridden) {
        desired = *overridden;
        // Used only if the plan turns out empty; otherwise the write is logged instead.
        reason = kHolds;
    } else if (live == cap::kNone) {
        reason = kUnclaimed;
    } else if (live == burn) {
        desired = live;
        reason = kHolds;
    } else if (live == cap::kOff) {
        // Leaves the reason empty, so if the plan has nothing to write the tick ends without a log
        // line.
        desired = cap::kOff;
    } else if (before.world_burn == false) {
        // `desired` stays kNone here. A seed without a world-burn flag leaves `world_burn` empty,
        // which does not equal false, so it passes on to the next case.
        reason = kRefused;
    } else {
        desired = cap::kOn;
    }

    // The latch was tested at the top, hence the constant true. The plan is made even when the
    // burn flag already matches, since it also takes the other two flags into account.
    const CapitalWrites writes = plan(true, desired, before);
    // Clearing the throttle on a write means the next quiet tick logs its reason again, even if it
    // is the same one as before the write.
    if (writes.any()) {
        *locked(last_reason(), "log throttle") = Reason{};
        const bool took = apply_capital_writes(config, writes);
        ks_base::log::info(kCapitalTarget, "capital reconcile: writes {} (play_region {}, before {}); readback {}",
                          cap::debug_text(writes), optional_region(region), cap::debug_text(before),
                          took ? "STUCK (the writes took)" : "PENDING (a write was lost) -- re-applying next tick");
        return;
    }
    if (reason.empty()) return;
    auto last = locked(last_reason(), "log throttle");
    // kHolds also compares the desired state, so holding kOn and later holding kOff give two
    // lines. The other reasons are logged once until a different reason or a write comes between.
    const bool same = last->any && last->text == reason && (reason != kHolds || last->desired == desired);
    if (same) return;
    *last = Reason{reason, desired, true};
    ks_base::log::info(kCapitalTarget, "capital reconcile: no write (play_region {}, state {}) -- {}", optional_region(region),
                      cap::debug_text(before), reason);
}

namespace detail {

void capital_warp_apply(std::uint32_t target) {
    auto r = locked(reconciler(), "configuration");
    if (!r->config) return;
    const CapitalConfig& config = *r->config;
    // A clear latch does not end the call: the decision is still made and recorded, and only the
    // plan is told not to write.
    const bool enabled = event_flags::get_flag(config.burn_done_flag);
    const bool known = param_guard::warp_target_check(target);
    const std::uint8_t decision = cap::warp_target_state(config, target, known);
    const CapitalState before = read_state(config);
    // Recorded even if no flag needs changing, because the tick must still be kept from following
    // the old position. It also lets the tick repeat a lost write with the same decision. A target
    // that decides nothing leaves an earlier override in place.
    if (decision != cap::kNone) {
        const auto region = game::play_region_id();
        auto o = locked(warp_override(), "warp override");
        *o = region ? Override{1, *region, decision} : Override{0, 0, decision};
    }
    const CapitalWrites writes = plan(enabled, decision, before);
    if (!writes.any()) {
        // The latch is named first, since with it clear the other two would not be the cause of
        // the missing write.
        const std::string_view why = !enabled ? kInert : decision == cap::kNone ? kUnclaimed : kHolds;
        ks_base::log::info(kCapitalTarget, "capital warp intercept: target {} -> no write -- {}", target, why);
        return;
    }
    const bool took = apply_capital_writes(config, writes);
    ks_base::log::info(kCapitalTarget, "capital warp intercept: target {} -> writes {} (before {}); readback {}", target,
                      cap::debug_text(writes), cap::debug_text(before),
                      took ? "STUCK (the writes took)"
                           : "PENDING (a write was lost) -- the per-tick latch converges only in a capital bucket");
}

}  // namespace detail

}  // namespace kestrune_tessary::region
