/*
 * Runs a tick-driven experiment on one character: log its state, apply SpEffects, then log max HP
 * and the rest at fixed tick intervals. tick picks one of two modes. Player mode applies one
 * effect to the player, watches, removes it and watches again; subject mode applies two effects to
 * the character that last hit the player and watches without removing them. Progress lives in
 * file-scope atomics and mutex-guarded structs, so successive calls move the run forward. Latched
 * ends the run, and test_support::reset makes a new one possible.
 */
#include "kestrune_tessary/integrations/downstate_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/integrations/probes.hpp"
#include "ks_logic/integrations/downstate_probe.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace kestrune_tessary::downstate_probe {

namespace {

namespace dp = ks_logic::downstate_probe;

constexpr std::string_view kTarget = "kestrune_tessary::downstate_probe";
// Marks a restore watch that has not begun. Zero cannot serve, because RestoreTicks is set to 0 on
// the removal tick and counts up from there.
constexpr std::uint32_t kNotStarted = 0xFFFFFFFFu;

// Set when a run finishes, is observe-only or is refused. tick then returns at once, so nothing is
// applied twice.
std::atomic<bool> Latched{false};

// Player mode.
std::atomic<bool> Applied{false};
std::atomic<std::uint32_t> Ticks{0};
std::atomic<std::uint32_t> RestoreTicks{kNotStarted};
std::atomic<std::uint64_t> AppliedAt{0};

// Progress of the subject watch, held by handle and not by address because the character may be
// unloaded between reads.
struct SubjectWatch {
    bool watching = false;
    std::uint64_t handle = 0;
    std::uint32_t ticks = 0;
    std::uint32_t reads = 0;
};
std::mutex watch_mutex;
SubjectWatch watch;

struct Selection {
    bool selected = false;
    std::uint64_t handle = 0;
};
std::mutex selection_mutex;
Selection selection;

std::mutex clock_mutex;
std::optional<ks_base::Clock::Monotonic> clock_zero;

// Milliseconds since the first call, which sets the zero and itself returns 0. A reading at or
// before the zero also gives 0, so the cast to unsigned cannot wrap.
std::uint64_t probe_now(const ks_base::Clock& clock) {
    const auto now = clock.now();
    std::lock_guard lock(clock_mutex);
    if (!clock_zero) clock_zero = now;
    if (now <= *clock_zero) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock_zero).count());
}

std::uint64_t since_apply(const ks_base::Clock& clock) {
    const std::uint64_t now = probe_now(clock);
    const std::uint64_t at = AppliedAt.load();
    return now > at ? now - at : 0;
}

// Packs both key words into one number: high 0x1 and low 0x2 give 0x0000000100000002, the layout
// that handle_text takes apart.
std::uint64_t handle_of(std::uintptr_t chr) {
    const auto words = chr_set::instance_key(chr);
    return std::uint64_t{words.high} << 32 | words.low;
}

std::string id_list(const std::vector<std::int32_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    ks_base::log::info(kTarget, "{}", fmt::format(format, std::forward<Args>(args)...));
}

// Advances the player run by one tick. The first live tick logs and applies, later ticks count
// towards the removal, and after that towards the latch. armed matters just on the first, so
// disarming mid-watch changes nothing.
void player_mode(const ks_base::Clock& clock, bool armed) {
    if (chr_set::world_chr_man() == 0) return;
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;
    // A down player counts no ticks: the reads come later by the time spent dead.
    if (chr_set::hp(player) <= 0) return;
    if (!Applied.load()) {
        describe_subject(player, "BEFORE (player)");
        if (!armed) {
            line("[downstate-probe] player mode, observe-only (set KS_DOWNSTATE_PROBE_ARM=1 to apply {})",
                 dp::kPlayerSpEffect);
            Latched.store(true);
            return;
        }
        chr_set::add_speffect(player, dp::kPlayerSpEffect);
        AppliedAt.store(probe_now(clock));
        line("[downstate-probe] applied {} to the PLAYER", dp::kPlayerSpEffect);
        describe_subject(player, "AFTER (player, same tick -- too early to mean anything, see WATCH)");
        // From here tick stays in this mode even with the probe switched off, which is what lets
        // the removal be reached.
        Applied.store(true);
        line("[downstate-probe] watching the player's max_hp for {} reads at {}-tick intervals, then removing {}",
             dp::kReads, dp::kReadInterval, dp::kPlayerSpEffect);
        return;
    }
    const std::uint32_t t = Ticks.fetch_add(1) + 1;
    const std::uint32_t restore = RestoreTicks.load();
    // With 5 reads 60 ticks apart, for example, last would be 300: interim reads at 60, 120, 180
    // and 240, the final one at 300.
    const std::uint32_t last = dp::kReads * dp::kReadInterval;
    if (restore == kNotStarted) {
        if (t % dp::kReadInterval != 0) return;
        if (t < last) {
            describe_subject(player, dp::watch_text(t / dp::kReadInterval, false, since_apply(clock)) + " (player)");
        } else if (t == last) {
            describe_subject(player, "WATCH final read, before the removal (player)");
            chr_set::remove_speffect(player, dp::kPlayerSpEffect);
            // Starts the second phase: the next tick sees 0 instead of the sentinel and counts
            // itself as 1.
            RestoreTicks.store(0);
            line("[downstate-probe] removed {} from the player -- now watching the RESTORE for {} reads at {}-tick "
                 "intervals (client#183: the old probe dumped RESTORED on this same tick, inside the window it had just "
                 "proved was too early, so it never witnessed max HP come back)",
                 dp::kPlayerSpEffect, dp::kReads, dp::kReadInterval);
        }
        return;
    }
    const std::uint32_t r = restore + 1;
    RestoreTicks.store(r);
    if (r % dp::kReadInterval != 0) return;
    if (r < last) {
        describe_subject(player, dp::watch_text(r / dp::kReadInterval, true, since_apply(clock)) + " (player)");
    } else if (r == last) {
        describe_subject(player, "RESTORED (player, after a symmetric watch)");
        Latched.store(true);
        line("[downstate-probe] player watch complete -- latched for this session");
    }
}

// Advances the subject run by one tick. A running watch takes the whole call; otherwise a subject
// is chosen, looked up, logged and, when armed, given both effects.
void subject_mode(bool armed) {
    const std::uintptr_t world = chr_set::world_chr_man();
    if (world == 0) return;
    {
        std::unique_lock lock(watch_mutex);
        if (watch.watching) {
            ++watch.ticks;
            if (watch.ticks % dp::kReadInterval != 0) return;
            ++watch.reads;
            // The read that reaches kReads ends the watch. With kReads at 3, the third read clears
            // the flag, and the copy taken next latches the run further down.
            if (watch.reads > dp::kReads - 1) watch.watching = false;
            const SubjectWatch now = watch;
            lock.unlock();
            const std::uint32_t seconds = now.ticks / dp::kReadInterval;
            if (const auto chr = find_character(world, now.handle)) {
                describe_subject(*chr, fmt::format("WATCH +{}s", seconds));
            } else {
                // An unloaded subject still uses up a read, so the watch ends on time whether or
                // not the character returns.
                line("[downstate-probe] WATCH +{}s: subject not loaded this tick", seconds);
            }
            if (now.reads >= dp::kReads) {
                Latched.store(true);
                line("[downstate-probe] watch complete -- latched for this session");
            }
            return;
        }
    }
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;
    std::uint64_t handle = 0;
    {
        std::lock_guard lock(selection_mutex);
        if (!selection.selected) {
            const std::uint64_t hit_by = chr_set::last_hit_by(player);
            // All ones in the low half is treated as no usable handle. Nothing is stored, so the
            // next tick asks again.
            if ((hit_by & 0xFFFFFFFFu) == 0xFFFFFFFFu) return;
            line("[downstate-probe] subject selected from last_hit_by: {}", handle_text(hit_by));
            selection = {true, hit_by};
        }
        handle = selection.handle;
    }
    const auto subject = find_character(world, handle);
    // The selection stays, so later ticks search for the same handle until it is loaded.
    if (!subject) return;
    if (handle_of(*subject) == handle_of(player)) {
        line("[downstate-probe] subject resolved to the PLAYER -- refusing");
        Latched.store(true);
        return;
    }
    describe_subject(*subject, "BEFORE");
    if (!armed) {
        line("[downstate-probe] observe-only (set KS_DOWNSTATE_PROBE_ARM=1 to apply {})",
             id_list({static_cast<std::int32_t>(dp::kPlayerSpEffect), static_cast<std::int32_t>(dp::kSecondSpEffect)}));
        Latched.store(true);
        return;
    }
    constexpr std::string_view kAfter = "AFTER (same tick -- too early to mean anything, see WATCH)";
    chr_set::add_speffect(*subject, dp::kPlayerSpEffect);
    line("[downstate-probe] applied {}", dp::kPlayerSpEffect);
    describe_subject(*subject, kAfter);
    chr_set::add_speffect(*subject, dp::kSecondSpEffect);
    line("[downstate-probe] applied {}", dp::kSecondSpEffect);
    describe_subject(*subject, kAfter);
    {
        // Begun after both effects are on, with the counts at 0, so the first read falls
        // kReadInterval ticks later.
        std::lock_guard lock(watch_mutex);
        watch = {true, handle, 0, 0};
    }
    line("[downstate-probe] applied both -- watching max_hp for {} reads at {}-tick intervals", dp::kReads,
         dp::kReadInterval);
}

}  // namespace

std::string handle_text(std::uint64_t handle) {
    // The low 32 bits are the selector and the high 32 the block id. Width 10 includes the 0x, so
    // 0x0000000100000002 prints selector 0x00000002 and block_id 0x00000001.
    return fmt::format("FieldInsHandle {{ selector: {:#010x}, block_id: {:#010x} }}", handle & 0xFFFFFFFFu, handle >> 32);
}

std::string chr_type_name(std::int32_t type) {
    switch (type) {
        case -1: return "None";
        case 0: return "Local";
        case 1: return "WhitePhantom";
        case 2: return "BlackPhantom";
        case 3: return "Ghost";
        case 4: return "Ghost1";
        case 5: return "Npc";
        case 8: return "GrayPhantom";
        case 9: return "Arena";
        case 10: return "Invader";
        case 12: return "BloodyFinger";
        case 13: return "Recusant";
        default: return fmt::format("Unknown({})", type);
    }
}

void describe_subject(std::uintptr_t chr, std::string_view label) {
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> unresolved;
    chr_set::for_each_speffect_entry(chr, [&](std::uint32_t id, std::uintptr_t row) {
        ids.push_back(static_cast<std::int32_t>(id));
        if (row == 0) unresolved.push_back(static_cast<std::int32_t>(id));
    });
    line("[downstate-probe] {}: npc_id={} chr_type={} team={} hp={}/{} speffects={} unresolved={}", label,
         static_cast<std::int32_t>(chr_set::npc_id(chr)), chr_type_name(static_cast<std::int32_t>(chr_set::chr_type(chr))),
         chr_set::team_type(chr), chr_set::hp(chr), chr_set::max_hp(chr), id_list(ids), id_list(unresolved));
}

std::optional<std::uintptr_t> find_character(std::uintptr_t world_chr_man, std::uint64_t handle) {
    std::optional<std::uintptr_t> found;
    chr_set::for_each_world_character(world_chr_man, [&](std::uintptr_t chr, std::uint8_t) {
        if (!found && handle_of(chr) == handle) found = chr;
    });
    return found;
}

void tick(const ks_base::Clock& clock) {
    if (Latched.load()) return;
    // A watch that has begun runs to its end in its own mode: switching the probe off mid-watch
    // must not leave the SpEffect on the player.
    const bool player_watch = Applied.load();
    bool subject_watch = false;
    {
        std::lock_guard lock(watch_mutex);
        subject_watch = watch.watching;
    }
    if (!player_watch && !subject_watch && !shared::probes::is_enabled("KS_DOWNSTATE_PROBE", "downstate")) return;
    const bool armed = shared::probes::is_enabled("KS_DOWNSTATE_PROBE_ARM", "downstate_arm");
    // A running subject watch outranks the player switch, so turning that on mid-watch does not
    // start a second run.
    const bool player = player_watch ||
                        (!subject_watch && shared::probes::is_enabled("KS_DOWNSTATE_PROBE_PLAYER", "downstate_player"));
    if (player) {
        player_mode(clock, armed);
    } else {
        subject_mode(armed);
    }
}

namespace test_support {
// Returns the bookkeeping to its first-run state. Effects already on a character are not touched.
void reset() {
    Latched.store(false);
    Applied.store(false);
    Ticks.store(0);
    RestoreTicks.store(kNotStarted);
    AppliedAt.store(0);
    {
        std::lock_guard lock(watch_mutex);
        watch = {};
    }
    {
        std::lock_guard lock(selection_mutex);
        selection = {};
    }
    std::lock_guard lock(clock_mutex);
    clock_zero.reset();
}
}  // namespace test_support

}  // namespace kestrune_tessary::downstate_probe
