/*
 * Collects traps from received items and from TrapLink peers in one queue and fires at most one of
 * them per tick. Each tick first lifts an expired blackout, then stops if a respec is under way,
 * then advances an open spawn burst, and only after that pops a trap; one that cannot fire goes
 * back into the queue. Queue, burst and blackout timer each have their own mutex. tick holds the
 * queue lock while fire_kind takes the burst or blackout lock, so code that holds either of those
 * must not take the queue lock.
 */
#include "kestrune_tessary/gameplay/traps.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "kestrune_tessary/gameplay/runes.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_logic/core/text.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::traps {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::traps";
constexpr std::uint64_t kDeferralWarnMs = 30'000;
constexpr std::uint64_t kBlackoutMs = 2'500;
namespace mem = platform::host::memory;
namespace lt = ks_logic::traps;
using ks_logic::text::peer_log_text;

// Besides the traps, the mutex guards two flags that keep a warning from repeating.
// deferral_reported is cleared when a queued trap fires or the queue is found empty,
// link_drop_reported when a TrapLink trap is accepted again.
struct Queue {
    std::mutex mutex;
    lt::TrapQueue queue;
    bool deferral_reported = false;
    bool link_drop_reported = false;
};

struct Restore {
    std::mutex mutex;
    bool armed = false;
    std::uint64_t restore_at_ms = 0;
};

// `WorldChrMan`'s character-spawn request block.
constexpr std::uintptr_t kSpawnBlock = 0x1E580;
// The offsets from here to kSpawnPending count from the block that the pointer at kSpawnBlock
// leads to, not from WorldChrMan itself.
constexpr std::uintptr_t kSpawnModel = 0x00;
constexpr std::size_t kSpawnModelSize = 16;
constexpr std::uintptr_t kSpawnCharaInit = 0x10;
constexpr std::uintptr_t kSpawnNpc = 0x14;
constexpr std::uintptr_t kSpawnThink = 0x18;
constexpr std::uintptr_t kSpawnPosition = 0x1C;
constexpr std::uintptr_t kSpawnPending = 0x28;
// Shortest gap between two accepted requests of one burst.
constexpr std::uint64_t kSpawnIntervalMs = 250;
// Wait after the last accepted request before the new characters are counted, so that they have
// time to load.
constexpr std::uint64_t kSpawnSettleMs = 2'000;
// A burst whose requests the host keeps refusing is given up after this long since its last
// request went through: an open burst holds every other trap.
constexpr std::uint64_t kSpawnStallMs = 10'000;

// Progress of one spawn trap. last_request_ms moves only when a request is accepted, issued counts
// the accepted ones including the opening one, and baseline_live is the number of such characters
// loaded before the burst began.
struct SpawnBurst {
    std::uint64_t last_request_ms = 0;
    lt::SpawnTrap trap;
    std::uint32_t requested = 0;
    std::uint32_t issued = 0;
    std::uint32_t baseline_live = 0;
};

// An empty optional means that no burst is open and the queue may fire.
struct Burst {
    std::mutex mutex;
    std::optional<SpawnBurst> burst;
};

Queue g_queue;
Burst g_burst;
Restore g_blackout;
std::atomic<bool> g_trap_link{false};

// The hold covers the menu, its cool-down and a failed respec, not only the open menu.
bool respec_under_way() { return respec::RespecRequested.load() || respec::RespecHold.load(); }

// Stops at the maximum where the sum would wrap, since a wrapped deadline would already have
// passed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uintptr_t cs_fade() {
    auto found = platform::host::current().find_singleton("CSFade");
    if (!found || !mem::plausible_pointer(*found)) return 0;
    return *found;
}

// A false result spends nothing: tick puts the trap back, so an unreadable count, zero runes or a
// refused write is tried again later.
bool fire_rune_thief() {
    const auto held = runes::held();
    if (!held) {
        ks_base::log::warn(kTarget, "trap rune_thief: rune count unreadable -- skipped");
        return false;
    }
    if (*held == 0) {
        ks_base::log::info(kTarget,
                          "trap rune_thief: 0 held -- deferred, not spent (client#139). It re-queues and fires when "
                          "the player has runes to lose");
        return false;
    }
    // Integer division rounds down, so 1001 runes become 500 and a single rune becomes 0.
    const std::uint32_t halved = *held / 2;
    if (!runes::write(halved, "trap: rune thief")) {
        ks_base::log::warn(kTarget, "trap rune_thief: write refused ({} -> {})", *held, halved);
        return false;
    }
    ks_base::log::info(kTarget, "trap rune_thief: {} -> {}", *held, halved);
    return true;
}

// The restore is armed only after the plates were reached, so a failed fade leaves no timer
// behind.
bool fire_blackout(std::uint64_t now_ms) {
    if (!blackout(true)) {
        ks_base::log::info(kTarget, "trap blackout: CSFade unavailable -- deferred");
        return false;
    }
    {
        std::lock_guard l(g_blackout.mutex);
        const std::uint64_t at = saturating_add(now_ms, kBlackoutMs);
        // With a blackout already running the later deadline wins, so a second trap lengthens the
        // darkness and cannot cut it short.
        g_blackout.restore_at_ms = g_blackout.armed ? std::max(g_blackout.restore_at_ms, at) : at;
        g_blackout.armed = true;
    }
    ks_base::log::info(kTarget, "trap blackout: faded out over {}s on all 9 plates; restore armed", 0.4);
    return true;
}

// Fires with the queue lock held by the caller (or outside the queue for the probe keys).
bool fire_kind(const lt::TrapKind& kind, std::uint64_t now_ms) {
    // tick has made this check already, but rune_thief comes here without passing through tick.
    if (respec_under_way()) return false;
    if (game::main_player() == 0) {
        ks_base::log::info(kTarget, "trap {}: not in world -- skipped", kind.id());
        return false;
    }
    switch (kind.tag) {
        case lt::TrapKind::Tag::RuneThief: return fire_rune_thief();
        case lt::TrapKind::Tag::Blackout: return fire_blackout(now_ms);
        // Without renewal the effect is simply added, and the result does not depend on reading it
        // back.
        case lt::TrapKind::Tag::NoFlask: return no_flask(false);
        case lt::TrapKind::Tag::Mossbear: return spawn_enemy(lt::mossbear_spawn(), now_ms);
        case lt::TrapKind::Tag::Spawn: return spawn_enemy(kind.spawn, now_ms);
    }
    return false;
}

std::uintptr_t param_repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

// The player while it can take an effect: in the world and alive.
std::uintptr_t living_player() {
    const std::uintptr_t player = game::main_player();
    return player != 0 && chr_set::hp(player) > 0 ? player : 0;
}

// Exactly 5 seconds is not enough, and a missing, infinite or NaN time counts as not lasting.
bool lasting(std::optional<float> remaining) { return remaining && std::isfinite(*remaining) && *remaining > 5.0F; }

std::string optional_text(std::optional<float> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Loaded characters of this `NpcParam` row across every character set.
std::uint32_t count_live(std::uintptr_t world, std::int32_t npc) {
    std::uint32_t live = 0;
    auto count = [&](std::uintptr_t chr, std::uint8_t status) {
        // Entries with status 0 are left out, whatever row they name.
        if (status != 0 && chr_set::npc_param_id(chr) == npc) ++live;
    };
    chr_set::for_each_world_character(world, count);
    // These named sets are walked in addition to the world characters.
    for (const auto name : {chr_set::SetName::Player, chr_set::SetName::Ghost, chr_set::SetName::Summon}) {
        chr_set::for_each_entry(chr_set::named_set(world, name), count);
    }
    return live;
}

std::array<float, 3> player_position(std::uintptr_t player) {
    return chr_set::position(player).value_or(std::array<float, 3>{});
}

// Fills the host's single spawn request block. True means that the request was written, not that a
// character appeared; burst_step finds that out later by counting.
bool request_spawn(std::uintptr_t world, const lt::SpawnTrap& trap, const std::array<float, 3>& at) {
    const std::uintptr_t block = mem::read_pointer(world + kSpawnBlock);
    if (!mem::plausible_pointer(block)) return false;
    // The number is padded to four digits, so 460 becomes c0460.
    const std::string model = fmt::format("c{:04}", trap.chr);
    for (std::size_t i = 0; i < kSpawnModelSize; ++i) {
        // At most 15 characters are copied and the rest of the 16 bytes is zeroed, which keeps the
        // name terminated and wipes what a longer earlier name left behind.
        mem::write<char>(block + kSpawnModel + i, i < model.size() && i + 1 < kSpawnModelSize ? model[i] : '\0');
    }
    mem::write<std::int32_t>(block + kSpawnCharaInit, -1);
    mem::write<std::int32_t>(block + kSpawnNpc, trap.npc);
    mem::write<std::int32_t>(block + kSpawnThink, trap.think);
    for (std::size_t i = 0; i < 3; ++i) mem::write<float>(block + kSpawnPosition + 4 * i, at[i]);
    // Raised last, after the model, the ids and the position are in place, so the flag stands for
    // a complete request.
    mem::write<std::uint8_t>(block + kSpawnPending, 1);
    return true;
}

void report_burst(const SpawnBurst& b, bool countable, std::uint32_t standing) {
    ks_base::log::info(kTarget, "{}", lt::spawn_report_text(b.trap.chr, b.requested, b.issued, countable, standing));
}

// Step 3 of the overlay tick; true while the burst holds the rest of the tick back.
bool burst_step(std::uint64_t now_ms) {
    // Runs at most one request per call. For a count of 3 opened at 0 ms, the second goes out from
    // 250 ms, the third from 500 ms, and the report follows from 2,500 ms, given frequent ticks
    // and no refusals.
    std::lock_guard l(g_burst.mutex);
    if (!g_burst.burst) return false;
    auto& b = *g_burst.burst;
    // A clock that reads earlier than the last request gives 0 instead of a huge unsigned
    // difference.
    const std::uint64_t elapsed = now_ms > b.last_request_ms ? now_ms - b.last_request_ms : 0;
    const std::uintptr_t world = chr_set::world_chr_man();
    const std::uintptr_t player = world != 0 ? game::main_player() : 0;
    // Once the player or the world is gone nothing can be counted, so the burst is reported as
    // uncountable and its remaining requests are dropped.
    if (player == 0) {
        report_burst(b, false, 0);
        g_burst.burst.reset();
        return false;
    }
    if (b.issued >= b.requested) {
        if (elapsed < kSpawnSettleMs) return true;
        const std::uint32_t live = count_live(world, b.trap.npc);
        // Only the growth over the baseline is credited: 2 before and 5 now reports 3. If earlier
        // characters have unloaded and the count fell below the baseline, the report says 0.
        report_burst(b, true, live > b.baseline_live ? live - b.baseline_live : 0);
        g_burst.burst.reset();
        return false;
    }
    if (b.issued == 0 || elapsed >= kSpawnIntervalMs) {
        if (request_spawn(world, b.trap, player_position(player))) {
            ++b.issued;
            b.last_request_ms = now_ms;
        } else if (elapsed >= kSpawnStallMs) {
            // A refusal leaves last_request_ms alone, so requests are retried on each tick past
            // the interval while elapsed keeps growing, until the stall limit closes the burst
            // with a count of what did appear.
            ks_base::log::warn(kTarget,
                              "trap spawn: c{} spawn requests refused for {}s ({} of {} issued) -- burst closed so the "
                              "traps behind it are not held",
                              b.trap.chr, elapsed / 1000, b.issued, b.requested);
            const std::uint32_t live = count_live(world, b.trap.npc);
            report_burst(b, true, live > b.baseline_live ? live - b.baseline_live : 0);
            g_burst.burst.reset();
            return false;
        }
    }
    return true;
}

}  // namespace

// Opens a burst by sending its first request here; burst_step sends the rest. Within tick this is
// reached only after burst_step has found no open burst.
bool spawn_enemy(const lt::SpawnTrap& trap, std::uint64_t now_ms) {
    const std::uintptr_t world = chr_set::world_chr_man();
    const std::uintptr_t player = world != 0 ? game::main_player() : 0;
    if (player == 0) return false;
    std::lock_guard l(g_burst.mutex);
    // Counted before the first request, so that none of the new characters is part of the
    // baseline.
    const std::uint32_t baseline = count_live(world, trap.npc);
    const auto at = player_position(player);
    ks_base::log::info(kTarget,
                      "trap spawn: c{} x{} opening -- npc={} think={} chara_init={} at ({}, {}, {}), {} already live on "
                      "this row. One request per tick; what actually appeared lands on the burst report (client#206, "
                      "world#689)",
                      trap.chr, trap.count, trap.npc, trap.think, -1, at[0], at[1], at[2], baseline);
    // A refused opening leaves no burst behind, and the false result lets tick queue the trap
    // again.
    if (!request_spawn(world, trap, at)) return false;
    // issued starts at 1 because the opening request has just been accepted.
    g_burst.burst = SpawnBurst{now_ms, trap, trap.count, 1, baseline};
    return true;
}

// Applies the heal lock in two parts: the effect's parameter row is rewritten, then the effect is
// put on the player. With renew set, an existing effect is replaced and the new one must be seen
// running before the call reports success.
bool no_flask(bool renew) {
    const std::uintptr_t repository = param_repository();
    const auto row = repository != 0
                         ? param_guard::row_sp_effect_param(repository, kHealLockSpEffect, "trap no_flask")
                         : std::nullopt;
    if (!row) {
        ks_base::log::info(kTarget, "trap no_flask: SpEffect {} not loaded yet -- skipped", kHealLockSpEffect);
        return false;
    }
    // Written before the effect is added, and on every call, so the row holds these values
    // whenever this function applies it. They stay in the row afterwards.
    row->set<float>(kFlaskHpCorrectRate, 0.0F);
    row->set<float>(kFlaskMpCorrectRate, 0.0F);
    row->set<float>(kEffectDuration, 20.0F);
    // Checked after the row was written; a dead or absent player leaves the row changed but gets
    // no effect.
    const std::uintptr_t player = living_player();
    if (player == 0) {
        ks_base::log::info(kTarget, "trap no_flask: player not safe to touch this tick -- skipped");
        return false;
    }
    if (!renew) {
        chr_set::add_speffect(player, kHealLockSpEffect);
        ks_base::log::info(kTarget, "trap no_flask: applied SpEffect {} (flask correct-rates -> {}, endurance {}s)",
                          kHealLockSpEffect, 0, 20);
        return true;
    }
    // The old effect is taken off first, so that the time read back below belongs to the one just
    // added.
    if (chr_set::speffect_remaining(player, kHealLockSpEffect)) chr_set::remove_speffect(player, kHealLockSpEffect);
    chr_set::add_speffect(player, kHealLockSpEffect);
    const auto remaining = chr_set::speffect_remaining(player, kHealLockSpEffect);
    if (lasting(remaining)) {
        ks_base::log::info(kTarget, "ability-lock heal: renewed SpEffect {}, remaining={}s", kHealLockSpEffect,
                          *remaining);
        return true;
    }
    ks_base::log::warn(kTarget, "ability-lock heal: renewal unconfirmed (remaining={}); retrying",
                      optional_text(remaining));
    return false;
}

// Keeps the heal lock going. True means that it is in place: with 12 s left nothing is done, with
// 4 s left it is renewed. force skips that test and renews at once.
bool renew_heal_lock(bool force) {
    if (chr_set::world_chr_man() == 0) return false;
    const std::uintptr_t player = living_player();
    if (player == 0) return false;
    if (!force && lasting(chr_set::speffect_remaining(player, kHealLockSpEffect))) return true;
    return no_flask(true);
}

// Only stores the setting; the enqueue functions here do not consult it, so acting on it is up to
// the callers.
void set_trap_link(bool on) { g_trap_link.store(on); }
bool trap_link() { return g_trap_link.load(); }

// Returns false for a name that is no known trap. Item traps have no cap, unlike those from peers.
bool enqueue_from_item(std::string_view item_name, std::uint64_t now_ms) {
    auto kind = lt::TrapKind::from_item_name(item_name);
    if (!kind) {
        ks_base::log::warn(kTarget, "trap item {} is not one this client can fire -- ignored. {}",
                          peer_log_text(item_name), lt::explain_refusal(lt::classify_refusal(item_name)));
        return false;
    }
    std::lock_guard l(g_queue.mutex);
    g_queue.queue.push(*kind, now_ms);
    ks_base::log::info(kTarget, "trap {} queued from item {}", kind->id(), peer_log_text(item_name));
    return true;
}

bool enqueue_from_trap_link(std::string_view trap_name, std::string_view source, std::uint64_t now_ms) {
    auto kind = lt::TrapKind::from_item_name(trap_name);
    if (!kind) {
        ks_base::log::warn(kTarget, "TrapLink: unknown foreign trap {} from {} -- ignored", peer_log_text(trap_name),
                          peer_log_text(source));
        return false;
    }
    std::lock_guard l(g_queue.mutex);
    // Any peer can send TrapLink bounces: while the player cannot take traps (a long load) they
    // would pile up without end.
    if (g_queue.queue.entries.size() >= kTrapLinkQueueCap) {
        if (!g_queue.link_drop_reported) {
            g_queue.link_drop_reported = true;
            ks_base::log::warn(kTarget,
                              "TrapLink: {} traps already waiting -- {} from {} dropped (further drops are not logged "
                              "until the queue has room)",
                              g_queue.queue.entries.size(), peer_log_text(trap_name), peer_log_text(source));
        }
        return false;
    }
    // Room again, so the next time the queue is full one more warning is logged.
    g_queue.link_drop_reported = false;
    g_queue.queue.push(*kind, now_ms);
    ks_base::log::info(kTarget, "TrapLink: {} queued from {} as {}", kind->id(), peer_log_text(source),
                      peer_log_text(trap_name));
    return true;
}

// Starts a fade on each plate that exists. True means that CSFade was reached; null plates are
// skipped and do not make it fail.
bool blackout(bool dark) {
    const std::uintptr_t fade = cs_fade();
    if (fade == 0) return false;
    for (std::size_t i = 0; i < game::kFadePlateCount; ++i) {
        const std::uintptr_t plate = mem::follow(fade + game::kFadePlates + i * 8);
        if (plate == 0) continue;
        // Start and target are opposites: going dark runs from opacity 0 to 1, coming back from 1
        // to 0, each over 0.4 s.
        mem::write<float>(plate + game::kPlateTargetOpacity, dark ? 1.0F : 0.0F);
        mem::write<float>(plate + game::kPlateStartOpacity, dark ? 0.0F : 1.0F);
        mem::write<float>(plate + game::kPlateFadeIn, 0.4F);
        mem::write<float>(plate + game::kPlateFadeOut, 0.4F);
    }
    return true;
}

// Fires the given kind at once, whichever it is, without the queue. A failure returns nullopt and
// nothing is kept for a retry.
std::optional<std::string> rune_thief(const lt::TrapKind& kind, std::uint64_t now_ms) {
    if (!fire_kind(kind, now_ms)) return std::nullopt;
    return lt::toast_text(kind);
}

// Returns the toast of the queued trap that fired in this call, otherwise nullopt.
std::optional<std::string> tick(std::uint64_t now_ms) {
    {
        // Comes before the respec and burst checks, so neither of them can keep the screen dark
        // past the deadline.
        std::unique_lock l(g_blackout.mutex);
        if (g_blackout.armed && now_ms >= g_blackout.restore_at_ms) {
            g_blackout.armed = false;
            // Released before the plates are written; the timer is already disarmed, so the
            // fade-in is tried once.
            l.unlock();
            if (blackout(false)) {
                ks_base::log::info(kTarget, "trap blackout: faded back in");
            } else {
                ks_base::log::warn(kTarget,
                                  "trap blackout: could not reach CSFade to fade back in -- a load or grace rest will "
                                  "clear it");
            }
        }
    }
    if (respec_under_way()) return std::nullopt;
    // While a burst is open no other trap fires.
    if (burst_step(now_ms)) return std::nullopt;

    std::lock_guard l(g_queue.mutex);
    auto& q = g_queue.queue;
    if (q.entries.empty()) {
        // An empty queue ends the waiting period, so a later one can be warned about again.
        g_queue.deferral_reported = false;
        return std::nullopt;
    }
    // The min keeps the difference at 0 when now_ms lies before waiting_since, where the
    // subtraction would wrap and look like a very long wait.
    if (q.waiting_since && now_ms - std::min(now_ms, *q.waiting_since) >= kDeferralWarnMs &&
        !g_queue.deferral_reported) {
        g_queue.deferral_reported = true;
        ks_base::log::warn(kTarget,
                          "trap delivery has been deferred for over {}s ({} waiting) -- the player has not been in a "
                          "state to receive one. Still held.",
                          kDeferralWarnMs / 1000, q.entries.size());
    }
    auto popped = q.pop_receivable(now_ms, game::main_player() != 0);
    if (!popped) return std::nullopt;
    if (fire_kind(*popped, now_ms)) {
        g_queue.deferral_reported = false;
        return lt::toast_text(*popped);
    }
    // Put back, not lost: a rune thief that met 0 runes waits here until there are some to take.
    // deferral_reported stays as it is, so a failed attempt does not repeat the warning.
    q.push(std::move(*popped), now_ms);
    return std::nullopt;
}

namespace test_support {

bool spawn_burst_open() {
    std::lock_guard l(g_burst.mutex);
    return g_burst.burst.has_value();
}

std::size_t queued() {
    std::lock_guard l(g_queue.mutex);
    return g_queue.queue.entries.size();
}

// Each lock is released before the next is taken, so the reset holds no two at once. The plates
// themselves are not touched.
void reset_process_state() {
    {
        std::lock_guard l(g_queue.mutex);
        g_queue.queue = {};
        g_queue.deferral_reported = false;
        g_queue.link_drop_reported = false;
    }
    {
        std::lock_guard l(g_blackout.mutex);
        g_blackout.armed = false;
        g_blackout.restore_at_ms = 0;
    }
    {
        std::lock_guard l(g_burst.mutex);
        g_burst.burst.reset();
    }
    g_trap_link.store(false);
}
}  // namespace test_support

}  // namespace kestrune_tessary::traps
