/*
 * Carries deaths both ways. An incoming death that passes the inbound amnesty becomes a pending
 * kill, which apply_incoming_kill carries out once the player can take it, withholding the runes
 * and giving them back after the respawn. detect_local_death looks for HP falling to zero and puts
 * those deaths through the outbound amnesty. g_dead_latch joins the two paths, so that a kill made
 * by the client is not reported as a local death.
 */
#include "kestrune_tessary/gameplay/deathlink.hpp"

#include <atomic>
#include <limits>

#include "kestrune_tessary/gameplay/kill_latch.hpp"
#include "kestrune_tessary/gameplay/runes.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::deathlink {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::deathlink";

// With every at 3, the first and second deaths are held back and the third goes through.
struct Amnesty {
    std::mutex mutex;
    std::uint32_t every = 1;
    std::uint32_t count = 0;

    // Counts one death; true when it is the one of its period that goes through.
    bool count_one() {
        std::lock_guard l(mutex);
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
        return count % every == 0;
    }
    void configure(std::uint32_t period) {
        std::lock_guard l(mutex);
        // Zero would make count_one take a remainder by zero, so it is stored as 1, which lets
        // every death through.
        every = period == 0 ? 1 : period;
        count = 0;
    }
};

Amnesty g_inbound;
Amnesty g_outbound;
// A flag and not a counter: several deaths admitted before the kill lands end in one kill.
std::atomic<bool> g_kill_pending{false};
std::atomic<bool> g_dead_latch{false};
std::atomic<bool> g_armed_logged{false};
std::atomic<bool> g_resume{false};
std::atomic<bool> g_resume_counts{false};
std::mutex g_keep_mutex;
KeepRunes g_keep;

// The hold covers the menu, its cool-down and a failed respec, not only the open menu.
bool respec_under_way() { return respec::RespecRequested.load() || respec::RespecHold.load(); }

// Does nothing until the player is alive again. The first live call sets the countdown to 4 and
// the next four run it down, so the rune count is checked and rewritten on five live calls before
// the hold ends. Dying in between only pauses the countdown. The state lock is held throughout.
void restore_upkeep(const game::GameAccess& game) {
    auto locked = lock_state();
    KeepRunes& k = locked.state;
    if (!k.withheld || game::main_player() == 0) return;
    const auto hp = game.player_hp();
    if (!hp || *hp <= 0) return;
    if (!k.alive_seen) {
        k.alive_seen = true;
        k.countdown = 4;
    } else {
        const std::uint8_t before = k.countdown;
        if (k.countdown > 0) --k.countdown;
        if (before <= 1) {
            k.withheld = false;
            k.alive_seen = false;
        }
    }
    if (runes::held() != k.runes_to_restore) {
        runes::write(k.runes_to_restore, "keep-runes restore after DeathLink respawn");
    }
}

}  // namespace

void configure_amnesty(std::uint32_t inbound, std::uint32_t outbound) {
    g_inbound.configure(inbound);
    g_outbound.configure(outbound);
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    {
        // Reads back the stored period, so the log shows 1 where 0 was asked for.
        std::lock_guard l(g_inbound.mutex);
        in = g_inbound.every;
    }
    {
        std::lock_guard l(g_outbound.mutex);
        out = g_outbound.every;
    }
    ks_base::log::info(kTarget, "DeathLink amnesty: inbound every {}, outbound every {}", in, out);
}

bool admit_inbound() {
    if (!g_inbound.count_one()) return false;
    g_kill_pending.store(true);
    return true;
}

bool kill_pending() { return g_kill_pending.load(); }

// The mutex stays locked for as long as the returned object lives. It is not recursive, so a
// thread must drop one result before asking for another.
LockedKeepRunes lock_state() { return LockedKeepRunes{std::unique_lock(g_keep_mutex), g_keep}; }

void apply_incoming_kill(bool in_effect, const WithholdSink& before_withhold) {
    const game::GameAccess game;
    // Runs before the in_effect check, so runes already withheld come back even after DeathLink is
    // switched off.
    restore_upkeep(game);

    if (!in_effect) {
        g_kill_pending.store(false);
        return;
    }
    if (!g_kill_pending.load()) return;
    // From here on, each early return leaves the kill pending, and a later call tries it again.
    if (game::main_player() == 0 || respec_under_way()) return;
    const auto held = runes::held();
    const auto hp = game.player_hp();
    // A player already dead takes the kill after the respawn.
    if (!hp || *hp <= 0) return;
    // The sink hears the amount before the kill and can postpone it by returning false. If
    // kill_player then fails, the sink is called again for the same kill.
    if (held && before_withhold && !before_withhold(*held)) return;
    if (!game.kill_player()) return;
    // The kill is the client's own: the latch is set before detection can see the death.
    g_dead_latch.store(true);
    take_kill_latch();
    if (held) {
        runes::write(0, "keep-runes withhold (incoming DeathLink kill)");
        {
            auto locked = lock_state();
            // alive_seen starts false, so the countdown begins only with the first live reading
            // after this death.
            locked.state = KeepRunes{true, *held, false, 0};
        }
        event_flags::set_flag(kDeathLinkDeathFlag, true);
        g_kill_pending.store(false);
        ks_base::log::info(kTarget, "DeathLink: incoming kill applied (keep-runes: {} runes withheld; flag {} best-effort)",
                          *held, kDeathLinkDeathFlag);
    } else {
        event_flags::set_flag(kDeathLinkDeathFlag, true);
        g_kill_pending.store(false);
        ks_base::log::warn(kTarget,
                          "DeathLink: incoming kill applied but GameDataMan was down -- runes NOT kept (vanilla drop); "
                          "flag {} best-effort",
                          kDeathLinkDeathFlag);
    }
}

void resume_withheld(std::uint32_t runes) {
    {
        auto locked = lock_state();
        // The same state an applied kill leaves behind, so restore_upkeep finishes the job.
        locked.state = KeepRunes{true, runes, false, 0};
    }
    ks_base::log::info(kTarget, "DeathLink: {} runes withheld before the restart -- restoring after the respawn", runes);
}

bool withholding() { return lock_state().state.withheld; }

void resume_detection(bool count) {
    // Stored before g_resume, so a detector that sees the resume also sees the right count
    // setting.
    g_resume_counts.store(count);
    g_resume.store(true);
}

bool detect_local_death() {
    const game::GameAccess game;
    const auto hp = game::main_player() == 0 ? std::nullopt : game.player_hp();
    if (!hp) {
        // g_resume is left untouched here, so it waits for the first readable HP.
        g_dead_latch.store(false);
        return false;
    }
    if (!g_armed_logged.exchange(true)) {
        ks_base::log::info(kTarget, "DeathLink: HP read via typed CSChrDataModule -- outgoing death detection ARMED");
    }
    // A kill made through the game-access operation is this client's own doing.
    if (take_kill_latch()) g_dead_latch.store(true);
    const bool resumed = g_resume.exchange(false);
    // Swapping in the new state while fetching the old finds the moment of death: HP of 100, 0, 0,
    // 50, 0 gives a death at the second and the fifth reading.
    const bool was_dead = g_dead_latch.exchange(*hp <= 0);
    if (*hp > 0 || was_dead) return false;
    if (resumed) {
        // The death uses up its place in the amnesty period, but the result is ignored because a
        // resumed death is not reported.
        if (g_resume_counts.load()) g_outbound.count_one();
        return false;
    }
    if (g_outbound.count_one()) return true;
    ks_base::log::info(kTarget, "DeathLink: local death pardoned by outbound amnesty");
    return false;
}

namespace test_support {
void reset_process_state() {
    g_inbound.configure(1);
    g_outbound.configure(1);
    g_kill_pending.store(false);
    g_dead_latch.store(false);
    g_armed_logged.store(false);
    g_resume.store(false);
    g_resume_counts.store(false);
    take_kill_latch();
    auto locked = lock_state();
    locked.state = KeepRunes{};
}
}  // namespace test_support

}  // namespace kestrune_tessary::deathlink
