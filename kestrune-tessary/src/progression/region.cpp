#include "kestrune_tessary/progression/region.hpp"

#include <atomic>
#include <mutex>

#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/progression/region.hpp"
#include "shared/log.hpp"

namespace kestrune_tessary::region {

namespace {
std::mutex g_observer_mutex;
std::function<void(std::uint32_t)> g_observer;

namespace gg = ks_logic::goal_gate;

// The goal gate's state. The task thread writes it; the overlay reads the status line and the
// lock name through their mutexes.
std::atomic<std::uint32_t> g_goal_open_flag{0};
std::atomic<bool> g_fail_open{false};
std::atomic<GoalUnlockPolicy> g_policy{GoalUnlockPolicy::items_held};
std::atomic<bool> g_regions_seen{false};
std::atomic<bool> g_converged{false};
std::atomic<bool> g_logged{false};
std::mutex g_lock_name_mutex;
std::string g_lock_name;
std::mutex g_status_mutex;
std::string g_status;
std::mutex g_approach_mutex;
bool g_approach_latch = false;

std::string lock_name_copy() {
    std::lock_guard lock(g_lock_name_mutex);
    return g_lock_name;
}

bool in_goal_area(const RegionLockConfig& config, std::uint32_t goal_flag) {
    const auto raw = game::play_region_id();
    if (!raw) return false;
    // The map word is not read here: the capital's map-specific fold is not needed to find the
    // goal region's ranges, which never cover the capital's alias id.
    const std::int32_t folded = ks_logic::region::fold_play_region(static_cast<std::int32_t>(*raw), 0, 0);
    for (const auto& range : config.area_lock_ranges) {
        if (range.flag == goal_flag && folded >= range.lo && folded <= range.hi) return true;
    }
    return false;
}

}  // namespace

// No capital keys are configured yet: no destination needs a flag.
void capital_warp_intercept(std::uint32_t warp_argument) {
    std::function<void(std::uint32_t)> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        observer = g_observer;
    }
    if (observer) observer(warp_argument);
}

void set_goal_unlock_policy(GoalUnlockPolicy policy) {
    g_policy = policy;
    g_regions_seen = false;
    g_logged = false;
}

GoalUnlockPolicy goal_unlock_policy() { return g_policy.load(); }

void configure_goal_approach(bool found, std::uint32_t open_flag, std::optional<std::string> lock_name,
                             bool fail_open) {
    const std::uint32_t flag = found ? open_flag : 0;
    g_goal_open_flag = flag;
    g_fail_open = fail_open;
    {
        std::lock_guard lock(g_lock_name_mutex);
        g_lock_name = lock_name.value_or(std::string());
    }
    if (found) {
        shared::log::info(kLogTarget,
                          "goal-approach: armed on the goal region's open flag {} -- a player who reaches the arena "
                          "with Region Locks outstanding will be told once (world#694)",
                          flag);
    } else if (fail_open) {
        shared::log::error(kLogTarget,
                           "goal-gate: goal locations exist and region apparatus is advertised, but the withheld gate "
                           "did not resolve -- FAIL-OPEN armed; once the goal requirements are met every advertised "
                           "region/grace flag will be reconciled (client#268)");
    } else {
        shared::log::info(kLogTarget,
                          "goal-approach: INERT -- no lock-bearing goal gate is advertised (foreign/legacy tyworld or "
                          "a seed with no region apparatus)");
    }
}

std::optional<std::string> goal_gate_tick(const RegionLockConfig& config, std::span<const std::string> required_items,
                                          std::span<const std::string> great_rune_items,
                                          std::uint64_t great_runes_required, const gg::ReceivedTest& received,
                                          const std::optional<std::vector<std::string>>& regions_not_completed) {
    const std::uint32_t goal_flag = g_goal_open_flag.load();
    if (game::main_player() == 0 || (goal_flag == 0 && !g_fail_open.load())) return std::nullopt;

    const std::string lock_name = lock_name_copy();
    const gg::GoalItems goal{required_items, great_rune_items, great_runes_required};
    bool seen_before = true;
    bool list_supplied_non_empty = false;
    gg::Outstanding r;
    if (regions_not_completed) {
        seen_before = g_regions_seen.exchange(true);
        list_supplied_non_empty = !regions_not_completed->empty();
        r = gg::outstanding_regions_completed(*regions_not_completed, goal, received);
    } else {
        r = gg::outstanding_items_held(lock_name, goal, received);
    }
    {
        std::lock_guard lock(g_status_mutex);
        g_status = gg::status_line(lock_name, r);
    }

    if (r.kind == gg::Outstanding::Kind::list) {
        if (!g_logged.exchange(true)) shared::log::info(kLogTarget, "{}", gg::outstanding_log_line(lock_name, r));
        return std::nullopt;
    }
    if (g_converged.load()) return std::nullopt;

    const auto flags = gg::flags_to_open(goal_flag, lock_name,
                                         {&config.region_open_flags, &config.lock_reveal_flags, &config.region_graces});
    if (flags.empty()) {
        if (!g_logged.exchange(true)) {
            shared::log::error(kLogTarget,
                               "goal-gate: FAIL-OPEN could not find any advertised region/grace flags to write; the "
                               "seed contract is incomplete");
        }
        return std::nullopt;
    }
    bool all_set = true;
    for (const auto flag : flags) {
        if (!event_flags::get_flag(flag)) event_flags::set_flag(flag, true);
        if (event_flags::read_flag(flag) != std::optional<bool>(true)) all_set = false;
    }
    if (!all_set) return std::nullopt;

    g_converged = true;
    const bool unresolved = r.kind == gg::Outstanding::Kind::unresolved;
    shared::log::info(kLogTarget, "{}", gg::converged_log_line(flags.size(), lock_name, unresolved));
    if (unresolved) shared::log::warn(kLogTarget, "goal-gate: OPENED WITHOUT A GATE -- {}", gg::kUnresolvedText);

    const bool announce = !regions_not_completed || seen_before || list_supplied_non_empty;
    if (!announce) return std::nullopt;
    return gg::announce_text(lock_name);
}

std::optional<std::string> goal_gate_status_text() {
    std::lock_guard lock(g_status_mutex);
    if (g_status.empty()) return std::nullopt;
    return g_status;
}

std::optional<std::string> goal_region_name() {
    constexpr std::string_view kLock = " Lock";
    const std::string name = lock_name_copy();
    if (name.size() < 5 || !std::string_view(name).ends_with(kLock)) return std::nullopt;
    return name.substr(0, name.size() - kLock.size());
}

std::optional<std::string> goal_approach_tick(const RegionLockConfig& config,
                                              std::span<const std::string> required_items,
                                              const gg::ReceivedTest& received) {
    const std::uint32_t goal_flag = g_goal_open_flag.load();
    if (goal_flag == 0 || game::main_player() == 0) return std::nullopt;
    const bool in_area = in_goal_area(config, goal_flag);
    std::lock_guard lock(g_approach_mutex);
    return ks_logic::region::outstanding_locks_warning(in_area, required_items, received, g_approach_latch);
}

void rearm_goal_gate() {
    g_converged = false;
    g_logged = false;
}

namespace test_support {
void observe_capital_warp_intercept(std::function<void(std::uint32_t)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void reset_goal_gate() {
    g_goal_open_flag = 0;
    g_fail_open = false;
    g_policy = GoalUnlockPolicy::items_held;
    g_regions_seen = false;
    rearm_goal_gate();
    {
        std::lock_guard lock(g_lock_name_mutex);
        g_lock_name.clear();
    }
    {
        std::lock_guard lock(g_status_mutex);
        g_status.clear();
    }
    std::lock_guard lock(g_approach_mutex);
    g_approach_latch = false;
}
}  // namespace test_support

}  // namespace kestrune_tessary::region
