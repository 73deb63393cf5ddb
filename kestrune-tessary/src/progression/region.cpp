/*
 * Applies received region locks to the game's event flags, sends the player out of areas that are
 * still locked, and opens the goal region once its requirements are held. configure makes the
 * RegionLockConfig that the other steps read. apply_region_lock writes a lock's flags, and
 * reconcile_received_locks later repairs flags found clear; both leave the goal region's lock to
 * goal_gate_tick, which keeps its progress in the globals below. Steps run inside one TickPlayer
 * share a single player lookup, and a warp must drop it.
 */
#include "kestrune_tessary/progression/region.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/gameplay/kill_latch.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::region {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::region";
namespace kr = ks_logic::region;
namespace mem = platform::host::memory;

// The main player's map word.
constexpr std::uintptr_t kPlayerMapWord = 0x6D0;
// Start value for both watch words, put back by reset_area_watch so that the next frame counts as
// a change.
constexpr std::uint32_t kWatchUnseen = 2147483648u;

// Guards only the stored function. capital_warp_intercept copies it out and calls the copy without
// holding this.
std::mutex g_observer_mutex;
std::function<void(std::uint32_t)> g_observer;

namespace gg = ks_logic::goal_gate;

// The goal gate's state. The task thread writes it; the overlay reads the status line and the
// lock name through their mutexes.
std::atomic<std::uint32_t> g_goal_open_flag{0};
std::atomic<bool> g_fail_open{false};
// Kept here for goal_unlock_policy to return. goal_gate_tick doesn't read it: it picks its rule by
// whether the caller passes a list of uncompleted regions.
std::atomic<GoalUnlockPolicy> g_policy{GoalUnlockPolicy::items_held};
// Whether a list of uncompleted regions has been passed since the policy was set. It tells a goal
// that was complete from the start from one completed during play.
std::atomic<bool> g_regions_seen{false};
// Set once the gate's flags have all read back as set, and cleared by rearm_goal_gate so that they
// are written again.
std::atomic<bool> g_converged{false};
// Limits the gate's waiting or error line to one until the gate is rearmed or the policy is set
// again.
std::atomic<bool> g_logged{false};
std::mutex g_lock_name_mutex;
std::string g_lock_name;
// Also guards g_status_source, so the text and the values it was built from change together.
std::mutex g_status_mutex;
std::string g_status;
// What g_status was written from: the same lock name and outcome give the same line, so the line
// is only built again when either changed (the gate runs every frame).
struct StatusSource {
    std::string lock_name;
    gg::Outstanding outstanding;
    bool opened = false;
};
std::optional<StatusSource> g_status_source;
// Moves on with whatever the gate reads besides the received names and the goal items: the lock
// name, the policy, the rearm and logged marks.
std::atomic<std::uint64_t> g_gate_inputs{0};
// What the gate decided last from a received-name generation (task thread only): while the same
// inputs come again, the outcome and the status line are the ones already in place.
struct GateMemo {
    std::uint64_t inputs = 0;
    std::uint64_t received = 0;
    // The lists are compared by address and size, not by content, and these pointers are not
    // followed. A caller that edits a list in place must also pass a new received generation, or
    // the gate will take the old decision as current.
    const std::string* required = nullptr;
    std::size_t required_size = 0;
    const std::string* runes = nullptr;
    std::size_t runes_size = 0;
    std::uint64_t runes_required = 0;
    bool operator==(const GateMemo&) const = default;
};
thread_local std::optional<GateMemo> t_gate_memo;
// Guards the latch that goal_approach_tick hands to outstanding_locks_warning by reference.
std::mutex g_approach_mutex;
bool g_approach_latch = false;

// Without a lock name the gate's outcome is the same every frame: it is built once.
const gg::Outstanding& unresolved_outcome() {
    static const gg::Outstanding outcome =
        gg::outstanding_items_held({}, gg::GoalItems{}, [](std::string_view) { return false; });
    return outcome;
}

// Hands out a copy, so callers can log or compare at length without holding the mutex.
std::string lock_name_copy() {
    std::lock_guard lock(g_lock_name_mutex);
    return g_lock_name;
}

// The goal region's lock while the goal gate holds its open flag, else empty. That region opens,
// with its reveals and graces, when the gate finds the goal's requirements held; an item of the
// same name (a seed may pool one, a host may send one) opens nothing by itself.
std::string gate_held_lock() {
    if (g_goal_open_flag.load() == 0) return {};
    return lock_name_copy();
}

bool held_by_goal_gate(std::string_view lock_name) {
    // Open flag 0 means that no goal gate is armed, and then the goal region's lock is treated
    // like the others.
    if (g_goal_open_flag.load() == 0) return false;
    // Compared in place under the mutex rather than through lock_name_copy, because this is asked
    // for each received item.
    std::lock_guard lock(g_lock_name_mutex);
    return !g_lock_name.empty() && g_lock_name == lock_name;
}

// True when the player stands in a range that is locked by the goal region's own flag. Without a
// player it is false.
bool in_goal_area(const RegionLockConfig& config, std::uint32_t goal_flag) {
    const auto raw = tick_play_region_id();
    const auto map = player_map_word();
    if (!raw || !map) return false;
    // The top byte of the map word is the area and the next one the block: 0x3C2A0000 gives area
    // 60 and block 42, logged as m60_42.
    const auto area = static_cast<std::uint8_t>(*map >> 24);
    const auto block = static_cast<std::uint8_t>(*map >> 16);
    // Folded once more, as the area-lock watch tests its ranges; the ranges compare signed.
    const auto folded = static_cast<std::int32_t>(kr::plain_fold(kr::fold_play_region(*raw, area, block)));
    for (const auto& range : config.area_lock_ranges) {
        if (range.flag == goal_flag && folded >= range.lo && folded <= range.hi) return true;
    }
    return false;
}

// Lock names already announced, shared by note_unlocked_once and reset_unlock_notices. It is
// created on first use.
ks_base::Poisonable<std::set<std::string>>& announced() {
    static ks_base::Poisonable<std::set<std::string>> set;
    return set;
}

// True from the frame a kick fires until a frame finds the player outside locked ranges.
ks_base::Poisonable<bool>& kick_latch() {
    static ks_base::Poisonable<bool> latch{false};
    return latch;
}

// Where the received-lock reconcile goes on next frame, in each table's own order.
struct ReconcileCursor {
    std::size_t open_position = 0;
    std::size_t grace_position = 0;
};
// Split evenly: up to 256 for open flags, then a fresh 256 for graces, so a long first table can't
// starve the second.
constexpr std::size_t kReconcileReadsPerFrame = 512;

ks_base::Poisonable<ReconcileCursor>& reconcile_cursor() {
    static ks_base::Poisonable<ReconcileCursor> cursor;
    return cursor;
}

// The raw play region and map word of the previous frame; the first frame always differs.
std::atomic<std::uint32_t> g_watch_region{kWatchUnseen};
std::atomic<std::uint32_t> g_watch_map{kWatchUnseen};

bool flag_set(std::uint32_t flag) { return event_flags::get_flag(flag); }

void reset_random_start_transients() { detail::reset_random_start(); }

std::string bracketed(const std::vector<std::uint32_t>& flags) {
    return fmt::format("[{}]", fmt::join(flags, ", "));
}

// Either mark is enough. enforce_area_lock stands down meanwhile, so the player isn't warped in
// the middle of it.
bool respec_under_way() {
    return respec::RespecRequested.load(std::memory_order_acquire) || respec::RespecHold.load(std::memory_order_acquire);
}

// The open TickPlayer of this thread, and the player it looked up (none until a step asks).
thread_local bool t_tick_scope = false;
// An empty optional means not asked yet, while a stored 0 means asked and no player found; the
// second isn't looked up again in the same tick.
thread_local std::optional<std::uintptr_t> t_tick_player;

}  // namespace

// --- the player of one tick -------------------------------------------------------------------------

TickPlayer::TickPlayer() {
    // The scope belongs to this thread and has no depth count. Don't nest two of them: the inner
    // destructor would end the outer scope as well.
    t_tick_scope = true;
    t_tick_player.reset();
}

TickPlayer::~TickPlayer() {
    t_tick_scope = false;
    t_tick_player.reset();
}

// Outside an open TickPlayer each call asks the game. Inside one, the first answer is reused, so
// the steps of a tick agree on the player.
std::uintptr_t tick_main_player() {
    if (!t_tick_scope) return game::main_player();
    if (!t_tick_player) t_tick_player = game::main_player();
    return *t_tick_player;
}

// Empty means that there is no player. Callers must not read that as region 0.
std::optional<std::uint32_t> tick_play_region_id() {
    const std::uintptr_t player = tick_main_player();
    if (player == 0) return std::nullopt;
    return mem::read<std::uint32_t>(player + game::kPlayerPlayRegion);
}

bool tick_player_present() {
    // A player that may be followed is a present one; only without one is the host asked again.
    return tick_main_player() != 0 || game::player_present();
}

namespace detail {
// Needed after anything that may replace the player, such as a warp; the next step of the same
// tick then looks it up afresh.
void forget_tick_player() { t_tick_player.reset(); }
}  // namespace detail

// --- configuration ----------------------------------------------------------------------------------

RegionLockConfig configure(const boost::json::value& slot, ks_logic::slot_data::ClientFlagGuard* guard) {
    // Progress of the random start from an earlier slot must not carry over into this
    // configuration.
    reset_random_start_transients();
    auto config = kr::read_config(slot, guard);
    // The fallback comes only from baked_fallback_prepare, which must therefore run after this and
    // before baked_fallback_arm.
    config.baked_fallback.reset();
    return config;
}

// --- the baked fallback -------------------------------------------------------------------------------

BakedFallback sorted_lock_names(std::span<const std::string> item_names) { return kr::sorted_lock_names(item_names); }

// Only stores the fallback. Its flags and ranges have no effect until baked_fallback_arm merges
// them into the config.
void baked_fallback_prepare(RegionLockConfig& config, std::span<const std::string> item_names) {
    auto fallback = sorted_lock_names(item_names);
    const auto lines = kr::prepare_lines(fallback);
    if (lines.unmapped_warning) ks_base::log::warn(kTarget, "{}", *lines.unmapped_warning);
    if (lines.unflagged_warning) ks_base::log::warn(kTarget, "{}", *lines.unflagged_warning);
    // Comes after the warnings, so names that couldn't be used are still reported when no region
    // remains.
    if (fallback.regions.empty()) return;
    ks_base::log::info(kTarget, "{}", lines.prepared);
    config.baked_fallback = std::move(fallback);
}

// Does nothing until the lookup succeeds for the received names, then merges the fallback once. A
// later call returns false because the fallback has been moved out.
bool baked_fallback_arm(RegionLockConfig& config, const ReceivedNames& received) {
    if (!config.baked_fallback || !kr::baked_lock_lookup(*config.baked_fallback, [&](std::string_view name) { return received.contains(name); })) return false;
    BakedFallback fallback = std::move(*config.baked_fallback);
    config.baked_fallback.reset();
    // try_emplace keeps a flag that the slot data already gave for the same name. The ranges below
    // are simply appended after the existing ones.
    for (const auto& [name, flag] : fallback.regions) config.region_open_flags.try_emplace(name, flag);
    config.area_lock_ranges.insert(config.area_lock_ranges.end(), fallback.ranges.begin(), fallback.ranges.end());
    ks_base::log::info(kTarget, "{}", kr::armed_line(fallback.regions.size(), fallback.ranges.size()));
    return true;
}

// --- lock application ---------------------------------------------------------------------------------

bool apply_region_lock(const RegionLockConfig& config, std::string_view lock_name) {
    // Returns true only when this call turned the region's open flag from clear to set and the
    // flag read back as set. Repeated items and names without an open flag give false, though
    // their reveal and grace flags are still written.
    if (config.region_open_flags.empty() && config.lock_reveal_flags.empty() && config.region_graces.empty()) {
        return false;
    }
    // Must stay ahead of the flag writes, or a received item of that name would open the goal
    // region before its requirements are met.
    if (held_by_goal_gate(lock_name)) {
        ks_base::log::debug(kTarget, "RegionLock '{}' is the goal region's lock -- left to the goal gate", lock_name);
        return false;
    }
    // Asked for every received item: the key keeps its buffer from call to call.
    static thread_local std::string key;
    key.assign(lock_name);
    const std::string& name = key;
    bool first_application = false;
    bool stuck = false;
    if (const auto it = config.region_open_flags.find(name); it != config.region_open_flags.end()) {
        const std::uint32_t flag = it->second;
        // Read before the write, as afterwards a first application can't be told from a repeat.
        // The second read shows whether the game accepted the flag.
        const bool was = flag_set(flag);
        event_flags::set_flag(flag, true);
        const bool now = flag_set(flag);
        if (was) {
            ks_base::log::debug(kTarget, "RegionLock '{}' re-applied (open flag {} already set)", name, flag);
        } else {
            first_application = true;
            stuck = now;
            ks_base::log::info(kTarget, "RegionLock '{}' received -> open flag {} (stuck={})", name, flag, now);
        }
    }
    // Done on repeats too, so a second item of the same name restores reveal flags that were lost.
    if (const auto it = config.lock_reveal_flags.find(name); it != config.lock_reveal_flags.end()) {
        for (const auto flag : it->second) event_flags::set_flag(flag, true);
    }
    if (const auto it = config.region_graces.find(name); it != config.region_graces.end()) {
        std::size_t set = 0;
        std::vector<std::uint32_t> failed;
        for (const auto flag : it->second) {
            event_flags::set_flag(flag, true);
            // Read back one by one so that the log can name the graces the game didn't take. A
            // failed grace doesn't change the return value.
            if (flag_set(flag)) {
                ++set;
            } else {
                failed.push_back(flag);
            }
        }
        ks_base::log::info(kTarget, "RegionLock '{}' graces: {} requested, {} set, {} failed{}", name, it->second.size(),
                          set, failed.size(), failed.empty() ? std::string() : " = " + bracketed(failed));
        return first_application && stuck;
    }
    // Warns on the first application only; a repeated item would otherwise bring the same line
    // again.
    if (first_application && stuck) {
        ks_base::log::warn(kTarget,
                          "RegionLock '{}': NO region_graces entry (cfg.region_graces empty or key mismatch)", name);
        return true;
    }
    return false;
}

std::vector<std::uint32_t> lock_item_open_flags(const RegionLockConfig& config, std::string_view item_name) {
    if (config.lock_grant_items.empty()) return {};
    static thread_local std::string key;
    key.assign(item_name);
    const std::string& name = key;
    const auto riders = config.lock_grant_items.find(name);
    const auto open = config.region_open_flags.find(name);
    if (riders == config.lock_grant_items.end() || open == config.region_open_flags.end()) return {};
    // Once the region is open there is nothing more to grant. Ask this before apply_region_lock
    // for the same item, since that call sets the flag tested here.
    if (flag_set(open->second)) return {};
    return riders->second;
}

void reconcile_received_locks(const RegionLockConfig& config, const ReceivedNames& received) {
    // Without a player no flags are read or written, and the cursor keeps its place for a later
    // frame.
    if (tick_main_player() == 0) return;
    auto cursor = reconcile_cursor().lock();
    if (!cursor) ks_base::panic("region: the reconcile cursor is poisoned");
    // Each unit pays for one flag read. Only received locks are charged, so names not yet received
    // are passed over for free.
    std::size_t budget = kReconcileReadsPerFrame / 2;
    // The goal gate writes its region's flags and writes them again after every world entry.
    const std::string goal_lock = gate_held_lock();
    const auto gate_held = [&](const std::string& name) { return !goal_lock.empty() && name == goal_lock; };

    // Each frame goes on where the last one stopped, once around at most, until its flag reads are
    // spent: a seed with hundreds of regions and thousands of graces is walked over a few frames.
    auto walk = [&](const auto& table, std::size_t& position, auto&& visit) {
        if (table.empty()) return;
        if (position >= table.size()) position = 0;
        auto it = std::next(table.begin(), static_cast<std::ptrdiff_t>(position));
        for (std::size_t n = 0; n < table.size() && budget > 0; ++n) {
            if (received.contains(it->first)) visit(it->first, it->second);
            ++it;
            // Wraps within the same frame. With 300 received regions and a budget of 256, the
            // first frame covers 0 to 255 and the next covers 256 to 299 and then 0 to 211,
            // leaving the position at 212.
            if (++position == table.size()) {
                position = 0;
                it = table.begin();
            }
        }
    };
    walk(config.region_open_flags, (*cursor)->open_position, [&](const std::string& name, std::uint32_t flag) {
        if (gate_held(name)) return;
        --budget;
        // An id known to the bingo state is left alone here even when its flag is clear.
        if (bingo_state::contains_id(flag) || flag_set(flag)) return;
        ks_base::log::info(kTarget, "RegionLock '{}': received but never applied -- reconciling", name);
        // The flag writes report themselves to the co-op trace.
        apply_region_lock(config, name);
    });
    // The game or a save reload may have turned graces of an open region off again.
    budget = kReconcileReadsPerFrame / 2;
    walk(config.region_graces, (*cursor)->grace_position,
         [&](const std::string& name, const std::vector<std::uint32_t>& graces) {
             if (gate_held(name)) return;
             // A region's graces are handled whole, so the last one may overrun: with 10 left and
             // 25 graces, all 25 are read and the budget becomes 0. The min keeps the unsigned
             // count from wrapping below zero.
             budget -= std::min(budget, graces.size());
             for (const auto grace : graces) {
                 if (bingo_state::contains_id(grace) || flag_set(grace)) continue;
                 // Not read back here. If the write doesn't hold, a later round finds the flag
                 // clear and tries again.
                 event_flags::set_flag(grace, true);
             }
         });
}

// insert reports whether the text was new, so the first call for a text gives true and repeats
// give false until reset_unlock_notices.
bool note_unlocked_once(const std::string& text) {
    auto set = announced().lock();
    if (!set) ks_base::panic("region: the announced-unlock set is poisoned");
    return (*set)->insert(text).second;
}

void reset_unlock_notices() {
    auto set = announced().lock();
    if (!set) ks_base::panic("region: the announced-unlock set is poisoned");
    (*set)->clear();
}

// --- area locks -----------------------------------------------------------------------------------------

std::optional<std::uint32_t> player_map_word() {
    const std::uintptr_t player = tick_main_player();
    if (player == 0) return std::nullopt;
    return mem::read<std::uint32_t>(player + kPlayerMapWord);
}

// Reads straight from the given address, so the caller must have ruled out 0 first.
std::uint32_t folded_play_region_of(std::uintptr_t player) {
    const auto raw = mem::read<std::uint32_t>(player + game::kPlayerPlayRegion);
    const auto map = mem::read<std::uint32_t>(player + kPlayerMapWord);
    return kr::fold_play_region(raw, static_cast<std::uint8_t>(map >> 24), static_cast<std::uint8_t>(map >> 16));
}

std::optional<std::uint32_t> folded_main_player_region() {
    // Asks the game directly and ignores the player kept for the tick.
    const std::uintptr_t player = game::main_player();
    if (player == 0) return std::nullopt;
    return folded_play_region_of(player);
}

std::optional<std::string> enforce_area_lock(const RegionLockConfig& config) {
    // Leaves before the latch is touched, so a kick that already fired stays marked as fired.
    if (respec_under_way()) return std::nullopt;
    const auto raw = tick_play_region_id();
    const auto map = player_map_word();
    if (!raw || !map) return std::nullopt;
    const auto area = static_cast<std::uint8_t>(*map >> 24);
    const auto block = static_cast<std::uint8_t>(*map >> 16);
    const std::uint32_t folded = kr::fold_play_region(*raw, area, block);
    const std::uint32_t gate = config.random_start.done_flag;
    // The start gate's flag goes in with the ranges, and flag_set lets the test read the current
    // flags itself.
    const bool kick = kr::locked_range_hit(folded, config.area_lock_ranges, gate, flag_set);

    const std::uint32_t previous = g_watch_region.load();
    // Logs on a change of region or map only; otherwise standing still would write a line every
    // frame.
    if (previous != *raw || g_watch_map.load() != *map) {
        g_watch_region.store(*raw);
        g_watch_map.store(*map);
        if (ks_base::log::level_enabled(ks_base::log::Level::Info)) {
            // A done flag of 0 means that there is no start gate to wait for, so it is shown as
            // open.
            const bool gate_open = gate == 0 || flag_set(gate);
            if (const auto* range = kr::first_covering_range(folded, config.area_lock_ranges)) {
                ks_base::log::info(kTarget,
                                  "kick-watch: play_region {} -> {} (sub {}); map m{:02}_{:02}; folded {}; range "
                                  "[{},{}] flag {} = {} | start-gate open = {} | kick = {}",
                                  previous, *raw, folded, area, block, kr::plain_fold(*raw), range->lo, range->hi,
                                  range->flag, flag_set(range->flag), gate_open, kick);
            } else {
                ks_base::log::info(kTarget,
                                  "kick-watch: play_region {} -> {} (sub {}); map m{:02}_{:02}; folded {}; NO lock "
                                  "range covers it ({} ranges) | start-gate open = {}",
                                  previous, *raw, folded, area, block, kr::plain_fold(*raw),
                                  config.area_lock_ranges.size(), gate_open);
            }
        }
    }

    {
        auto latch = kick_latch().lock();
        if (!latch) ks_base::panic("region: the kick latch is poisoned");
        // One kick per stay: frames reading locked, locked, open, locked kick on the first and the
        // fourth. Frames without a player return earlier and leave the latch as it is, so a
        // loading screen doesn't release it.
        if (!kick) {
            **latch = false;
            return std::nullopt;
        }
        if (**latch) return std::nullopt;
        **latch = true;
    }

    // Set ahead of the warp attempt, so it is in place whether the warp or the fallback follows.
    event_flags::set_flag(kKickFlag, true);
    const auto lock_name = kr::lock_for_play_region(folded, config.area_lock_ranges, config.region_open_flags);
    const std::string shown = lock_name.value_or("<unresolved>");
    bool killed = false;
    auto warped = warp::warp_to_grace(kHubGrace);
    // The address looked up earlier in this tick may no longer be valid after a warp, so it is
    // dropped on success and failure alike.
    detail::forget_tick_player();
    if (warped) {
        ks_base::log::info(kTarget, "RegionLock: area {} ({}) LOCKED -> kick warp to Hearthall (flag {} set)", *raw,
                          shown, kKickFlag);
    } else {
        bool direct = false;
        // Looked up anew, since the tick's player was just dropped. Both pointers on the way to
        // the health value are tested for 0 before use.
        if (const std::uintptr_t player = game::main_player(); player != 0) {
            const std::uintptr_t holder = mem::follow(player + game::kPlayerModuleHolder);
            const std::uintptr_t data = holder == 0 ? 0 : mem::follow(holder);
            // Only a living player is touched: health already at 0 or below is left alone and the
            // kill latch isn't raised.
            if (data != 0 && mem::read<std::int32_t>(data + game::kDataModuleHp) >= 1) {
                mem::write<std::int32_t>(data + game::kDataModuleHp, 0);
                deathlink::raise_kill_latch();
                direct = true;
            }
        }
        ks_base::log::warn(kTarget, "RegionLock: area {} ({}) LOCKED -> kick warp FAILED ({}); fallback kill (direct={})",
                          *raw, shown, warped.error(), direct);
        killed = true;
    }
    return kr::sealed_region_text(*raw, lock_name, killed);
}

// --- the warp hook -------------------------------------------------------------------------------------

void capital_warp_intercept(std::uint32_t warp_argument) {
    std::function<void(std::uint32_t)> observer;
    {
        std::lock_guard lock(g_observer_mutex);
        // Copied so that the mutex is free during the call; an observer may then replace itself
        // without a deadlock.
        observer = g_observer;
    }
    if (observer) observer(warp_argument);
    // Runs after the observer and with the same argument, whether or not an observer is set.
    detail::capital_warp_apply(warp_argument);
}

void set_goal_unlock_policy(GoalUnlockPolicy policy) {
    g_policy = policy;
    // A list passed under the new policy counts as the first one again, which decides in
    // goal_gate_tick whether the opening is announced.
    g_regions_seen = false;
    g_logged = false;
    // Makes a remembered decision stale, so the next tick works the outcome out again.
    ++g_gate_inputs;
}

GoalUnlockPolicy goal_unlock_policy() { return g_policy.load(); }

void configure_goal_approach(bool found, std::uint32_t open_flag, std::optional<std::string> lock_name,
                             bool fail_open) {
    // Stored as 0 when nothing was found, whatever open_flag holds. That switches off the approach
    // warning, and goal_gate_tick then runs only if fail_open is set.
    const std::uint32_t flag = found ? open_flag : 0;
    g_goal_open_flag = flag;
    g_fail_open = fail_open;
    {
        std::lock_guard lock(g_lock_name_mutex);
        g_lock_name = lock_name.value_or(std::string());
    }
    ++g_gate_inputs;
    if (found) {
        ks_base::log::info(kLogTarget,
                          "goal-approach: armed on the goal region's open flag {} -- a player who reaches the arena "
                          "with Region Locks outstanding will be told once (world#694)",
                          flag);
    } else if (fail_open) {
        ks_base::log::error(kLogTarget,
                           "goal-gate: goal locations exist and region apparatus is advertised, but the withheld gate "
                           "did not resolve -- FAIL-OPEN armed; once the goal requirements are met every advertised "
                           "region/grace flag will be reconciled (client#268)");
    } else {
        ks_base::log::info(kLogTarget,
                          "goal-approach: INERT -- no lock-bearing goal gate is advertised (foreign/legacy tyworld or "
                          "a seed with no region apparatus)");
    }
}

std::optional<std::string> goal_gate_tick(const RegionLockConfig& config, std::span<const std::string> required_items,
                                          std::span<const std::string> great_rune_items,
                                          std::uint64_t great_runes_required, const gg::ReceivedTest& received,
                                          const std::optional<std::vector<std::string>>& regions_not_completed,
                                          std::optional<std::uint64_t> received_generation) {
    // Works in three stages: find what is outstanding, write and verify the flags once nothing is,
    // then return the announcement. The text comes back only on the tick that finishes the
    // opening; the other exits return nothing.
    const std::uint32_t goal_flag = g_goal_open_flag.load();
    if (tick_main_player() == 0 || (goal_flag == 0 && !g_fail_open.load())) return std::nullopt;

    // A gate that settled (its list logged, or its flags converged) on these very inputs has
    // nothing left to do: the outcome, the status line and the marks are what they were.
    std::optional<GateMemo> memo;
    // Needs a generation to tell whether the received names changed. With a list of uncompleted
    // regions there is no such number for the list, so that case is worked out on every call.
    if (received_generation && !regions_not_completed) {
        memo = GateMemo{g_gate_inputs.load(),    *received_generation,  required_items.data(),
                        required_items.size(),   great_rune_items.data(), great_rune_items.size(),
                        great_runes_required};
        if (t_gate_memo == memo) return std::nullopt;
    }
    // Cleared before the work. Only the settled exits below store it again, so a tick that left
    // flags unset is repeated on the next frame.
    t_gate_memo.reset();

    const std::string lock_name = lock_name_copy();
    const gg::GoalItems goal{required_items, great_rune_items, great_runes_required};
    bool seen_before = true;
    bool list_supplied_non_empty = false;
    gg::Outstanding computed;
    const gg::Outstanding* outcome = &computed;
    if (regions_not_completed) {
        // exchange gives the old mark and sets the new one in one step: false for the first list
        // since the policy was set, true afterwards.
        seen_before = g_regions_seen.exchange(true);
        list_supplied_non_empty = !regions_not_completed->empty();
        computed = gg::outstanding_regions_completed(*regions_not_completed, goal, received);
    } else if (lock_name.empty()) {
        // No lock name means that the requirements can't be tied to a lock, so the shared prebuilt
        // outcome is used instead of a new one each frame.
        outcome = &unresolved_outcome();
    } else {
        computed = gg::outstanding_items_held(lock_name, goal, received);
    }
    const gg::Outstanding& r = *outcome;
    // The line says the region is open only once the gate's flags read back set, as the tracker,
    // which reads the flag, shows it.
    const auto set_status = [&](bool opened) {
        std::lock_guard lock(g_status_mutex);
        // r and lock_name are compared with the source of the current line, so an unchanged frame
        // costs a comparison and not a new string.
        if (!g_status_source || g_status_source->lock_name != lock_name || g_status_source->outstanding != r ||
            g_status_source->opened != opened) {
            g_status = gg::status_line(lock_name, r, opened);
            g_status_source = StatusSource{lock_name, r, opened};
        }
    };
    // When nothing is outstanding but the flags aren't confirmed yet, the line is left for the
    // write step below, which knows how the read-back went.
    if (r.kind == gg::Outstanding::Kind::list || g_converged.load()) set_status(g_converged.load());

    // Something is still missing. The list is logged once, and the memo lets later frames with the
    // same inputs stop early.
    if (r.kind == gg::Outstanding::Kind::list) {
        if (!g_logged.exchange(true)) ks_base::log::info(kLogTarget, "{}", gg::outstanding_log_line(lock_name, r));
        t_gate_memo = memo;
        return std::nullopt;
    }
    // The flags were already confirmed since the last rearm, so they aren't written again.
    if (g_converged.load()) {
        t_gate_memo = memo;
        return std::nullopt;
    }

    // goal_flag may be 0 here, in the fail-open case; the three tables supply the advertised
    // flags.
    const auto flags = gg::flags_to_open(goal_flag, lock_name,
                                         {&config.region_open_flags, &config.lock_reveal_flags, &config.region_graces});
    if (flags.empty()) {
        set_status(false);
        if (!g_logged.exchange(true)) {
            ks_base::log::error(kLogTarget,
                               "goal-gate: FAIL-OPEN could not find any advertised region/grace flags to write; the "
                               "seed contract is incomplete");
        }
        return std::nullopt;
    }
    bool all_set = true;
    for (const auto flag : flags) {
        // Only a definite true from read_flag counts. A flag that can't be read is treated like
        // one that didn't hold, and keeps the gate from converging.
        if (!event_flags::get_flag(flag)) event_flags::set_flag(flag, true);
        if (event_flags::read_flag(flag) != std::optional<bool>(true)) all_set = false;
    }
    set_status(all_set);
    // Leaves without a memo, so the next frame writes the missing flags again.
    if (!all_set) return std::nullopt;

    g_converged = true;
    t_gate_memo = memo;
    const bool unresolved = r.kind == gg::Outstanding::Kind::unresolved;
    ks_base::log::info(kLogTarget, "{}", gg::converged_log_line(flags.size(), lock_name, unresolved));
    if (unresolved) ks_base::log::warn(kLogTarget, "goal-gate: OPENED WITHOUT A GATE -- {}", gg::kUnresolvedText);

    // Stays silent when the first list passed is already empty, as nothing was completed while
    // being watched. A list that had entries, or an earlier list, makes the opening news.
    const bool announce = !regions_not_completed || seen_before || list_supplied_non_empty;
    if (!announce) return std::nullopt;
    // The gate converges again after every world entry; the region it opened is told once per
    // seed, as the regions its lock items open are.
    if (!note_unlocked_once(gg::region_of_lock(lock_name, "Goal region"))) return std::nullopt;
    return gg::announce_text(lock_name);
}

// The text is copied under the mutex, because the gate may rewrite it while the overlay draws.
std::optional<std::string> goal_gate_status_text() {
    std::lock_guard lock(g_status_mutex);
    if (g_status.empty()) return std::nullopt;
    return g_status;
}

std::optional<std::string> goal_region_name() {
    constexpr std::string_view kLock = " Lock";
    const std::string name = lock_name_copy();
    // The suffix is 5 characters long, so \"Ash Lock\" gives \"Ash\". A name without the suffix
    // gives nothing rather than the full name.
    if (name.size() < 5 || !std::string_view(name).ends_with(kLock)) return std::nullopt;
    return name.substr(0, name.size() - kLock.size());
}

std::optional<std::string> goal_approach_tick(const RegionLockConfig& config,
                                              std::span<const std::string> required_items,
                                              const gg::ReceivedTest& received) {
    const std::uint32_t goal_flag = g_goal_open_flag.load();
    if (goal_flag == 0 || tick_main_player() == 0) return std::nullopt;
    // Worked out before the mutex is taken, so the player and map reads don't happen under it.
    const bool in_area = in_goal_area(config, goal_flag);
    std::lock_guard lock(g_approach_mutex);
    return ks_logic::region::outstanding_locks_warning(in_area, required_items, received, g_approach_latch);
}

// Makes the gate verify and write its flags again. The announced names are kept, so a second
// convergence isn't told to the player twice.
void rearm_goal_gate() {
    g_converged = false;
    g_logged = false;
    ++g_gate_inputs;
}

namespace test_support {
void observe_capital_warp_intercept(std::function<void(std::uint32_t)> observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void reset_goal_gate() {
    // Forgets the regions already announced too, so the goal region can be announced again after a
    // reset.
    reset_unlock_notices();
    ++g_gate_inputs;
    g_goal_open_flag = 0;
    g_fail_open = false;
    g_policy = GoalUnlockPolicy::items_held;
    g_regions_seen = false;
    rearm_goal_gate();
    {
        // Each mutex is released before the next one is taken, so this can't deadlock through lock
        // order.
        std::lock_guard lock(g_lock_name_mutex);
        g_lock_name.clear();
    }
    {
        std::lock_guard lock(g_status_mutex);
        g_status.clear();
        g_status_source.reset();
    }
    std::lock_guard lock(g_approach_mutex);
    g_approach_latch = false;
}

void reset_area_watch() {
    // A poisoned cursor is passed over here, where reconcile_received_locks would panic.
    if (auto cursor = reconcile_cursor().lock()) **cursor = ReconcileCursor{};
    g_watch_region.store(kWatchUnseen);
    g_watch_map.store(kWatchUnseen);
    auto latch = kick_latch().lock();
    // Released so that the next frame inside a locked range can kick again.
    if (latch) **latch = false;
}
}  // namespace test_support

}  // namespace kestrune_tessary::region
