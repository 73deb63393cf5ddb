// Traps on the simulated game: queued from items and TrapLink, fired one per overlay frame once
// the player can take them.

#include <gtest/gtest.h>

#include <string>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/gameplay/traps.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/screen.hpp"
#include "ks_base/log.hpp"

namespace traps_test {

namespace traps = kestrune_tessary::traps;
namespace mem = platform::host::memory;

// Calls traps::tick() directly, with no overlay. Its argument is the time in milliseconds, chosen
// by each test, and its result is the text to show, or empty if no trap fired.
class Traps : public ks_test::HookSim {
protected:
    Traps() : screen(host) {}
    void SetUp() override {
        HookSim::SetUp();
        traps::test_support::reset_process_state();
        world.set_runes(1000);
    }
    // The respec flags are process-wide and hold the queue, so one left set would stop the traps
    // of the next test.
    void TearDown() override {
        traps::test_support::reset_process_state();
        kestrune_tessary::respec::RespecRequested.store(false);
        kestrune_tessary::respec::RespecHold.store(false);
        kestrune_tessary::respec::RespecActive.store(false);
        HookSim::TearDown();
    }
    ks_test::sim::SimScreen screen;
    ks_base::log::Capture log;
};

// Half is rounded down: 1 becomes 0 and the trap counts as spent, and 301 becomes 150. With
// nothing held there is nothing to halve, so the trap stays in the queue and is tried again on
// later ticks.
TEST_F(Traps, RuneThiefHalvesAndWaitsWhileNothingIsHeld) {
    world.set_runes(1);
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 0));
    EXPECT_EQ(traps::tick(16), "TRAP: Rune Thief -- half your runes are gone");
    EXPECT_EQ(world.runes(), 0u);

    ASSERT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 20));
    EXPECT_FALSE(traps::tick(32));
    EXPECT_FALSE(traps::tick(48));
    EXPECT_EQ(traps::test_support::queued(), 1u);
    EXPECT_TRUE(log.contains("trap rune_thief: 0 held -- deferred, not spent (client#139)"));
    world.set_runes(301);
    EXPECT_TRUE(traps::tick(64));
    EXPECT_EQ(world.runes(), 150u);
}

// The warp starts a load, during which ticks fire nothing and drop nothing. A wait of 30 s adds a
// warning that gives the number waiting.
TEST_F(Traps, QueuedDuringALoadFireOnePerFrameOldestFirst) {
    world.warp(11101950);
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Blackout", 0));
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 1));
    EXPECT_FALSE(traps::tick(10));
    EXPECT_FALSE(traps::tick(30'010));
    EXPECT_TRUE(log.contains("trap delivery has been deferred for over 30s (2 waiting) -- the player has not been in a "
                             "state to receive one. Still held."));
    // Lets the load finish. After that each tick fires one trap, oldest first, which is why the
    // runes are untouched after the blackout.
    world.advance_frames(10);
    EXPECT_EQ(traps::tick(30'100), "TRAP: Blackout -- the lights go out for 2s");
    EXPECT_EQ(world.runes(), 1000u);
    EXPECT_EQ(traps::tick(30'116), "TRAP: Rune Thief -- half your runes are gone");
    EXPECT_EQ(traps::test_support::queued(), 0u);
}

TEST_F(Traps, BlackoutDarkensAllNinePlatesAndFadesBackAfter2500ms) {
    ASSERT_TRUE(traps::enqueue_from_trap_link("Trap: Blackout", "Bree", 0));
    EXPECT_TRUE(traps::tick(1000));
    EXPECT_TRUE(screen.dark());
    // Plates are numbered from 0, so 8 is the last of the nine; checking it shows that the loop
    // reached the end.
    EXPECT_FLOAT_EQ(screen.plate(8).fade_in, 0.4F);
    EXPECT_TRUE(log.contains("trap blackout: faded out over 0.4s on all 9 plates; restore armed"));
    // The restore is timed from the tick that fired the trap, not from when it was queued: 1000 +
    // 2500 = 3500, so at 3499 the screen is still dark.
    traps::tick(3499);
    EXPECT_TRUE(screen.dark());
    traps::tick(3500);
    EXPECT_FALSE(screen.dark());
    EXPECT_FLOAT_EQ(screen.plate(0).target_opacity, 0.0F);
    EXPECT_TRUE(log.contains("trap blackout: faded back in"));

    // Without the game's fade object the trap cannot act, so it is deferred and the tick returns
    // no text.
    screen.set_fade_present(false);
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Blackout", 4000));
    EXPECT_FALSE(traps::tick(4000));
    EXPECT_TRUE(log.contains("trap blackout: CSFade unavailable -- deferred"));
}

// Any one of the three flags being set in these combinations keeps the trap queued; once all are
// false, the next tick fires it. That also empties the queue, so each case starts with a count of
// zero.
TEST_F(Traps, EveryRespecStateHoldsTheQueue) {
    namespace respec = kestrune_tessary::respec;
    struct Case {
        const char* state;
        bool requested, hold, active;
    };
    // The flags as the respec step leaves them: the menu's cool-down and a failed menu keep the
    // hold without the menu being open.
    const Case cases[] = {{"requested", true, false, false},
                          {"menu open", false, true, true},
                          {"cool-down or failed menu", false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        world.set_runes(1000);
        respec::RespecRequested.store(c.requested);
        respec::RespecHold.store(c.hold);
        respec::RespecActive.store(c.active);
        ASSERT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 0));
        EXPECT_FALSE(traps::tick(16));
        EXPECT_EQ(world.runes(), 1000u);
        EXPECT_EQ(traps::test_support::queued(), 1u) << "held, not dropped";
        respec::RespecRequested.store(false);
        respec::RespecHold.store(false);
        respec::RespecActive.store(false);
        EXPECT_TRUE(traps::tick(32));
        EXPECT_EQ(world.runes(), 500u);
    }
}

// A spawn name is read as a count and two ids. The count of 9 is over the limit, so the whole item
// is refused and not cut down to an allowed number.
TEST_F(Traps, NamesThisClientCannotFire) {
    EXPECT_FALSE(traps::enqueue_from_item("Trap: Wolf x9 (4630/46300010)", 0));
    EXPECT_TRUE(log.contains("trap item Trap: Wolf x9 (4630/46300010) is not one this client can fire -- ignored. it "
                             "is shaped like a spawn trap but this build cannot read it: `<count>` must be between 1 "
                             "and MAX_SPAWN_COUNT."));
    // The trap name and the sender come from other players. The newline and the escape character
    // are each written as a question mark, so the text stays within one log line.
    EXPECT_FALSE(traps::enqueue_from_trap_link("Trap: Frost\nINFO forged", "Bree\x1b", 0));
    EXPECT_TRUE(log.contains("TrapLink: unknown foreign trap Trap: Frost?INFO forged from Bree? -- ignored"));
    EXPECT_EQ(traps::test_support::queued(), 0u);
}

// The limit of 32 applies to traps sent by other players: of 40 sent, the last 8 are refused, with
// one log line for all of them. An item from the player's own seed is still taken, as number 33.
TEST_F(Traps, TrapLinkStopsAt32WaitingItemsStillQueue) {
    world.leave_world();
    for (int i = 0; i < 40; ++i) traps::enqueue_from_trap_link("Trap: Blackout", "Bree", 0);
    EXPECT_EQ(traps::test_support::queued(), 32u);
    EXPECT_EQ(log.count("TrapLink: 32 traps already waiting"), 1u);
    EXPECT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 0));
    EXPECT_EQ(traps::test_support::queued(), 33u);
}

class NoFlask : public Traps {
protected:
    void SetUp() override {
        Traps::SetUp();
        // Built on the world that the base has just set up, and given the parameter tables so that
        // effects take their values from the rows.
        chars.emplace(world);
        chars->use_params(&*params);
    }
    void TearDown() override {
        chars.reset();
        Traps::TearDown();
    }
    // Loads the one effect row in its untouched state: duration 0 at offset 0x08 and both flask
    // rates at 1. It is apart from SetUp so that tests can first see what happens while the row is
    // absent.
    void load_row() {
        auto row = ks_test::sim::RowBytes(0x180);
        row.put(0x08, 0.0f).put(traps::kFlaskHpCorrectRate, 1.0f).put(traps::kFlaskMpCorrectRate, 1.0f);
        params->load(ks_test::sim::holder::SpEffectParam,
                     ks_test::sim::ParamTable{"SP_EFFECT_PARAM_ST", 0x180, {}, {row.row(traps::kHealLockSpEffect)}});
    }
    // Reads the row in the simulated game's memory, so it sees what the trap has written there.
    float field(std::size_t offset) const {
        return platform::host::memory::read<float>(
            params->row(ks_test::sim::holder::SpEffectParam, traps::kHealLockSpEffect) + offset);
    }
    // Seconds left of the effect on the player, or empty once it is gone.
    std::optional<float> remaining() const { return chars->remaining(0, traps::kHealLockSpEffect); }
    std::optional<ks_test::sim::SimCharacters> chars;
};

// The trap passes three gates in turn: no row yet, row loaded but player dead, and then both
// ready. It is kept in the queue until the last, where it edits the row and applies the effect.
TEST_F(NoFlask, TheTrapWaitsForItsRowAndALivingPlayerThenLocksTheFlaskFor20s) {
    ASSERT_TRUE(traps::enqueue_from_item("Trap: No Flask", 0));
    EXPECT_FALSE(traps::tick(16));
    EXPECT_TRUE(log.contains("trap no_flask: SpEffect 20012082 not loaded yet -- skipped"));
    load_row();
    world.kill_player();
    EXPECT_FALSE(traps::tick(32));
    EXPECT_TRUE(log.contains("trap no_flask: player not safe to touch this tick -- skipped"));
    EXPECT_EQ(traps::test_support::queued(), 1u);
    world.set_hp(500);
    EXPECT_EQ(traps::tick(48), "TRAP: No Flask -- your flask heals nothing for 20s");
    EXPECT_TRUE(log.contains("trap no_flask: applied SpEffect 20012082 (flask correct-rates -> 0, endurance 20s)"));
    EXPECT_FLOAT_EQ(field(traps::kFlaskHpCorrectRate), 0.0f);
    EXPECT_FLOAT_EQ(field(traps::kFlaskMpCorrectRate), 0.0f);
    // The row was loaded with a duration of 0, so the 20 s come from the trap's own write.
    EXPECT_FLOAT_EQ(field(0x08), 20.0f);
    EXPECT_EQ(remaining(), 20.0f);
    // The host lets it run out.
    world.advance_frames(20 * 60 + 1);
    EXPECT_EQ(remaining(), std::nullopt);
}

// True means that the lock is in force, whether or not this call added it; the add and remove
// counts tell the two apart.
TEST_F(NoFlask, TheHealLockIsRenewedOnlyWhenItRunsLowOrIsForced) {
    EXPECT_FALSE(traps::renew_heal_lock(false));
    EXPECT_TRUE(log.contains("trap no_flask: SpEffect 20012082 not loaded yet -- skipped"));
    load_row();
    EXPECT_TRUE(traps::renew_heal_lock(false));
    EXPECT_TRUE(log.contains("ability-lock heal: renewed SpEffect 20012082, remaining=20s"));
    EXPECT_EQ(chars->add_calls(), 1u);
    EXPECT_EQ(chars->remove_calls(), 0u);
    world.advance_frames(10 * 60);
    EXPECT_TRUE(traps::renew_heal_lock(false));
    EXPECT_EQ(chars->add_calls(), 1u);  // ten seconds left: nothing to do
    // Forcing removes the running effect and adds it again, which restarts the 20 s without
    // leaving two copies.
    EXPECT_TRUE(traps::renew_heal_lock(true));
    EXPECT_EQ(chars->add_calls(), 2u);
    EXPECT_EQ(chars->remove_calls(), 1u);
    // At 60 frames a second, 16 s pass and 4 s are left. That is low enough for an unforced
    // renewal, where 10 s was not.
    world.advance_frames(16 * 60);
    EXPECT_TRUE(traps::renew_heal_lock(false));
    EXPECT_EQ(chars->add_calls(), 3u);
    EXPECT_EQ(chars->speffects(kestrune_tessary::game::main_player()),
              std::vector<std::uint32_t>{traps::kHealLockSpEffect});
    // A dead player is not touched even when forced: the call reports false and adds nothing.
    world.kill_player();
    EXPECT_FALSE(traps::renew_heal_lock(true));
    EXPECT_EQ(chars->add_calls(), 3u);
}

// Adds simulated characters without parameter tables, for traps that place enemies beside the
// player.
class SpawnTraps : public Traps {
protected:
    void SetUp() override {
        Traps::SetUp();
        chars.emplace(world);
    }
    void TearDown() override {
        chars.reset();
        Traps::TearDown();
    }
    std::optional<ks_test::sim::SimCharacters> chars;
};

TEST_F(SpawnTraps, ThreeRequestsOnSeparateFramesAtLeast250msApartThenTheCount) {
    // A character already on the same row before the trap. It is named in the opening log line but
    // left out of the final count, which is 3 and not 4.
    chars->add(ks_test::sim::ChrSetKind::WorldBlock, 3, {.npc_param_id = 46300010});
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Bear x3 (4630/46300010)", 0));
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 0));
    std::vector<std::uint64_t> requests;
    std::optional<std::string> toast;
    for (std::uint64_t now = 100; now <= 4000; now += 100) {
        // The host creates the character in its own frame after the tick, so the count is taken
        // before the tick and compared after the frame.
        const std::size_t before = chars->spawned();
        auto fired = traps::tick(now);
        // Keeps the first text only; the rune thief fires later in the same loop.
        if (fired && !toast) toast = fired;
        world.advance_frames(1);
        if (chars->spawned() > before) requests.push_back(now);
    }
    EXPECT_EQ(toast, "TRAP: Bear x3 -- something is standing where you are");
    // Requests are at least 250 ms apart and ticks come every 100 ms, so the wait rounds up to
    // 300: after 100 the earliest is 350, first met at 400.
    EXPECT_EQ(requests, (std::vector<std::uint64_t>{100, 400, 700}));
    EXPECT_TRUE(log.contains("trap spawn: c4630 x3 opening -- npc=46300010 think=46300000 chara_init=-1 at (0, 0, 0), 1 "
                             "already live on this row."));
    // Reported 2 s after the third request; the rune thief waited for the burst to close.
    EXPECT_TRUE(log.contains("trap spawn: c4630 requested 3, issued 3 (one per tick), 3 standing"));
    EXPECT_EQ(world.runes(), 500u);
    EXPECT_FALSE(traps::test_support::spawn_burst_open());
}

// One trap that cannot finish must not block the queue for good. After 10 s of refusals the burst
// is closed, and the rune thief behind it fires on that very tick.
TEST_F(SpawnTraps, ABurstTheHostKeepsRefusingIsClosedOnceAndFreesTheTrapsBehindIt) {
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Wolf x4 (4630/46300010)", 0));
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Rune Thief", 0));
    EXPECT_TRUE(traps::tick(0));
    // The host's request block goes away after the first request: no later one can be made.
    mem::write<std::uint64_t>(kestrune_tessary::chr_set::world_chr_man() + 0x1E580, 0);
    for (std::uint64_t now = 250; now < 10'000; now += 250) EXPECT_FALSE(traps::tick(now)) << now;
    EXPECT_TRUE(traps::test_support::spawn_burst_open());
    EXPECT_EQ(world.runes(), 1000u);
    // Closed with one warning; the queue behind it moves on the same tick.
    EXPECT_EQ(traps::tick(10'000), "TRAP: Rune Thief -- half your runes are gone");
    EXPECT_FALSE(traps::test_support::spawn_burst_open());
    EXPECT_EQ(log.count("trap spawn: c4630 spawn requests refused for 10s (1 of 4 issued) -- burst closed"), 1u);
    // No host frame ran in this test, so the one request that was issued never became a character:
    // 0 standing.
    EXPECT_TRUE(log.contains("trap spawn: c4630 requested 4, issued 1 (one per tick), 0 standing"));
    EXPECT_EQ(world.runes(), 500u);
}

TEST_F(SpawnTraps, RequestsInOneFrameCollapseAndALostPlayerEndsTheBurst) {
    ASSERT_TRUE(traps::enqueue_from_item("Trap: Mossbear", 0));
    EXPECT_TRUE(traps::tick(0));
    // Two more requests before the host's frame takes the first: it makes one character.
    traps::tick(300);
    traps::tick(600);
    world.advance_frames(1);
    // Late enough for the report, which comes 2 s after the last request.
    traps::tick(2700);
    EXPECT_TRUE(log.contains("trap spawn: c4630 requested 1, issued 1 (one per tick), 1 standing"));

    ASSERT_TRUE(traps::enqueue_from_item("Trap: Wolf x4 (4630/46300010)", 3000));
    EXPECT_TRUE(traps::tick(3000));
    // The load takes the player away in the middle of the burst, so the next tick closes it with
    // one of four issued. The characters cannot be counted then, and the log says so instead of
    // giving a number.
    world.warp(11101950);
    traps::tick(3300);
    EXPECT_TRUE(log.contains("trap spawn: c4630 requested 4, issued 1 (one per tick), live characters not countable "
                             "this tick (not stated as a success)"));
    EXPECT_FALSE(traps::test_support::spawn_burst_open());
}

}  // namespace traps_test
