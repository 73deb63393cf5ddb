// The region module's per-frame steps that open regions and light graces outside the lock items:
// the random start, natural keys, grace items and grace attunement.

#include "kestrune_tessary/progression/region.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/host.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::region {

namespace {

constexpr std::string_view kGracesTarget = "kestrune_tessary::region";
namespace kr = ks_logic::region;
using Instant = ks_base::Clock::Monotonic;
constexpr auto kRandomStartWait = std::chrono::seconds(5);

// Spares the flag read once the start is consumed in this process. The done flag in the game
// remains the lasting record.
std::atomic<bool> g_start_done{false};
// When the current wait began; empty while no wait is running.
ks_base::Poisonable<std::optional<Instant>>& first_seen() {
    static ks_base::Poisonable<std::optional<Instant>> seen;
    return seen;
}

bool grace_flag_set(std::uint32_t flag) { return event_flags::get_flag(flag); }

// A seed can carry hundreds of regions and groups: each step reads at most this many flags a
// frame, going on next frame where it stopped, so a frame never pays for the whole table.
constexpr std::size_t kReadsPerFrame = 256;
// One cursor for each table, as a position in one means nothing in the other.
std::atomic<std::size_t> g_natural_cursor{0};
std::atomic<std::size_t> g_attunement_cursor{0};

// Visits the entries of `table` in its own order from `cursor` on, each at most once, until
// `visit` (which returns the flags it read) has used the frame's reads.
template <class Table, class Visit>
void walk_sliced(const Table& table, std::atomic<std::size_t>& cursor, Visit visit) {
    const std::size_t size = table.size();
    if (size == 0) return;
    // The table may have shrunk since the last frame; the remainder keeps the position inside it.
    // A cursor of 10 on a table of 4 entries starts at 2.
    std::size_t position = cursor.load() % size;
    auto it = std::next(table.begin(), static_cast<std::ptrdiff_t>(position));
    std::size_t reads = 0;
    // The budget is checked before an entry, not within it, so the last one may overshoot: at 250
    // reads an entry of 20 still runs and the walk stops at 270. The `visited` bound keeps a small
    // table from being walked twice in a frame, and ends the loop even if the visits report no
    // reads.
    for (std::size_t visited = 0; visited < size && reads < kReadsPerFrame; ++visited) {
        reads += visit(it->first, it->second);
        // Iterator and position wrap together; if they drift apart, the stored cursor names the
        // wrong entry for the next frame.
        if (++it == table.end()) it = table.begin();
        position = (position + 1) % size;
    }
    cursor.store(position);
}

std::optional<std::uint32_t> folded_player_region() {
    const auto raw = tick_play_region_id();
    const auto map = player_map_word();
    if (!raw || !map) return std::nullopt;
    // The two top bytes of the map word go in separately: 0x0B0A0000 gives 0x0B and 0x0A.
    return kr::fold_play_region(*raw, static_cast<std::uint8_t>(*map >> 24), static_cast<std::uint8_t>(*map >> 16));
}

// All three conditions must hold, and an empty one counts as met, so a trigger with no items, no
// flags and count 0 is satisfied at once. Items come first because they need no flag reads.
bool trigger_satisfied(const NaturalKeyTrigger& trigger, const ReceivedNames& received) {
    for (const auto& name : trigger.items) {
        if (!received.contains(name)) return false;
    }
    for (const auto flag : trigger.flags) {
        if (!grace_flag_set(flag)) return false;
    }
    if (trigger.count == 0) return true;
    // Counts names, not list entries: with count 2 and the list A, A, B, having only A gives 1 and
    // fails. The views point into the trigger, which outlives the set.
    std::unordered_set<std::string_view> distinct;
    for (const auto& name : trigger.count_items) {
        if (received.contains(name)) distinct.insert(name);
    }
    return distinct.size() >= trigger.count;
}

}  // namespace

namespace detail {

// Clears only what this process remembers. A done flag set in the game still stops the start from
// running again.
void reset_random_start() {
    g_start_done.store(false);
    auto seen = first_seen().lock();
    if (!seen) ks_base::panic("region: the random start's mutex is poisoned");
    (*seen)->reset();
}

}  // namespace detail

// --- random start ---------------------------------------------------------------------------------

std::optional<std::string> random_start_tick(const RegionLockConfig& config) {
    const auto& start = config.random_start;
    // A zero in any of these turns the feature off. A zero `grace_id` does not, since it falls
    // back to the hub grace further down.
    if (start.done_flag == 0 || start.warp_flag == 0 || start.area_id == 0) return std::nullopt;
    if (g_start_done.load() || grace_flag_set(start.done_flag)) return std::nullopt;
    const auto here = folded_player_region();
    if (!here) return std::nullopt;
    {
        auto seen = first_seen().lock();
        if (!seen) ks_base::panic("region: the random start's mutex is poisoned");
        // A tick that gets here without a player starts the wait over, so a short appearance does
        // not add to the next one.
        if (tick_main_player() == 0) {
            (*seen)->reset();
            return std::nullopt;
        }
        const Instant now = platform::host::current().clock().now();
        // The first tick with a player stores its own time, so the difference is zero and it
        // returns just below. First seen at 10 s, the start goes ahead from 15 s on. The time is
        // kept afterwards, so a start held up by a respec need not wait again.
        if (!**seen) **seen = now;
        if (now - ***seen < kRandomStartWait) return std::nullopt;
    }
    // A respec warps the player itself and refuses grace warps meanwhile: the start waits for it
    // rather than consume the trigger and lose its warp.
    if (respec::RespecRequested.load() || respec::RespecHold.load()) return std::nullopt;

    event_flags::set_flag(start.done_flag, true);
    event_flags::set_flag(start.warp_flag, true);
    // Without the done flag nothing counts as consumed, and the next tick writes both flags again.
    // A lost warp flag is only logged, as by then the done flag would block another try.
    if (!grace_flag_set(start.done_flag)) return std::nullopt;
    if (!grace_flag_set(start.warp_flag)) {
        ks_base::log::warn(kGracesTarget, "RandomStart: warp flag {} did not take (done flag {} did) -- going on",
                          start.warp_flag, start.done_flag);
    }
    g_start_done.store(true);
    ks_base::log::info(kGracesTarget, "RandomStart: trigger consumed in area {} (done {} / warp {})", *here, start.done_flag,
                      start.warp_flag);
    // The trigger is consumed in any area, but only a player standing in the start area is warped.
    if (*here != start.area_id) return std::string("Region-lock enforcement armed.");
    const std::uint32_t grace = start.grace_id == 0 ? kHubGrace : start.grace_id;
    // Both done markers are set by now, so a failed warp is not tried again; the returned message
    // leaves the travel to the player.
    auto warped = warp::warp_to_grace(grace);
    detail::forget_tick_player();
    if (!warped) {
        ks_base::log::warn(kGracesTarget,
                          "RandomStart: start warp to grace {} FAILED ({}) -- travel out manually (trigger already "
                          "consumed, enforcement armed)",
                          grace, warped.error());
        return std::string("Auto-warp failed -- travel to your start region manually.");
    }
    ks_base::log::info(kGracesTarget, "RandomStart: fresh start -> warp to grace {} requested", grace);
    return std::string("Warping to your start region...");
}

// --- natural keys ---------------------------------------------------------------------------------

void natural_keys_tick(const RegionLockConfig& config, const ReceivedNames& received) {
    // Gives the references below something to bind to when a lock has no graces or no reveal
    // flags, without copying a vector. It must be static, or at least outlive the walk.
    static const std::vector<std::uint32_t> kNone;
    walk_sliced(config.natural_key_triggers, g_natural_cursor, [&](const std::string& lock,
                                                                   const std::vector<NaturalKeyTrigger>& triggers) {
        // Starts at one so that a lock without an open flag still uses up some of the frame's
        // budget.
        std::size_t reads = 1;
        const auto open = config.region_open_flags.find(lock);
        if (open == config.region_open_flags.end()) return reads;
        const auto graces_it = config.region_graces.find(lock);
        const auto reveals_it = config.lock_reveal_flags.find(lock);
        const auto& graces = graces_it == config.region_graces.end() ? kNone : graces_it->second;
        const auto& reveals = reveals_it == config.lock_reveal_flags.end() ? kNone : reveals_it->second;
        reads += graces.size() + reveals.size();
        // A region with every flag set is left alone before its triggers are looked at. If even
        // one is clear, a satisfied trigger writes them all again, which also completes a region
        // opened only in part or mends a lost write on a later visit.
        if (kr::all_flags_set(open->second, graces, grace_flag_set) && kr::all_flags_set(open->second, reveals, grace_flag_set)) {
            return reads;
        }
        // The triggers of a lock are alternatives: the first one satisfied is enough.
        bool satisfied = false;
        for (const auto& trigger : triggers) {
            reads += trigger.flags.size();
            if (trigger_satisfied(trigger, received)) {
                satisfied = true;
                break;
            }
        }
        if (!satisfied) return reads;
        std::size_t writes = 0;
        // The comma drops the result of `set_flag` and adds one, so `writes` counts calls, not
        // flags that took. Three graces, the open flag and two reveals give 6, which is also
        // charged to the frame's budget.
        for (const auto flag : graces) writes += (event_flags::set_flag(flag, true), 1);
        writes += (event_flags::set_flag(open->second, true), 1);
        for (const auto flag : reveals) writes += (event_flags::set_flag(flag, true), 1);
        ks_base::log::info(kGracesTarget, "Natural-key '{}' satisfied -> bloomed region ({} flag(s) set)", lock, writes);
        return reads + writes;
    });
}

// --- grace items and attunement -----------------------------------------------------------------

std::vector<std::string> apply_grace_items(const RegionLockConfig& config, const ReceivedNames& received) {
    std::vector<std::string> lit;
    for (const auto& [item, grace] : config.grace_items) {
        // Testing the received names first avoids a flag read for items the player does not have.
        if (!received.contains(item) || grace_flag_set(grace)) continue;
        // A failed write leaves the item out of the result, and the next call tries it again. The
        // list thus names only graces lit by this call.
        if (!event_flags::set_flag(grace, true)) continue;
        ks_base::log::info(kGracesTarget, "GraceItem '{}' -> grace flag {} lit", item, grace);
        lit.push_back(item);
    }
    return lit;
}

std::vector<std::string> grace_attunement_tick(const RegionLockConfig& config) {
    std::vector<std::string> attuned;
    walk_sliced(config.grace_attunement, g_attunement_cursor, [&](const std::string& name, const GraceAttunement& group) {
        // The set drops duplicates, so the threshold is met by different graces: members 5, 5, 7
        // can give at most 2.
        const std::unordered_set<std::uint32_t> members(group.members.begin(), group.members.end());
        const std::size_t touched = event_flags::count_set_flags(members);
        // Bloom flags have not been read at this point, so only the members are charged.
        if (touched < group.threshold) return members.size();
        std::size_t lit = 0;
        for (const auto flag : group.bloom) {
            // Flags held by bingo are left as they are and do not count as lit, so a group with
            // only those remaining stays quiet.
            if (bingo_state::contains_id(flag) || grace_flag_set(flag)) continue;
            event_flags::set_flag(flag, true);
            ++lit;
        }
        // Once the bloom is lit, later visits find nothing to add, which keeps the group from
        // being reported on each pass.
        if (lit != 0) {
            ks_base::log::info(kGracesTarget, "grace-attunement: '{}' attuned ({}/{} touched) -- lit {} more grace(s)", name,
                              touched, group.threshold, lit);
            attuned.push_back(name);
        }
        return members.size() + group.bloom.size();
    });
    return attuned;
}

}  // namespace kestrune_tessary::region
