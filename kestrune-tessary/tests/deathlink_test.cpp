// DeathLink on the simulated game: amnesty both ways, the incoming kill with keep-runes across a
// respawn, and the detection of the player's own deaths.

#include <gtest/gtest.h>

#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/gameplay/deathlink.hpp"
#include "kestrune_tessary/gameplay/runes.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_base/log.hpp"

namespace deathlink_test {

namespace dl = kestrune_tessary::deathlink;

class DeathLink : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        dl::test_support::reset_process_state();
        world.set_runes(5000);
    }
    void TearDown() override {
        dl::test_support::reset_process_state();
        kestrune_tessary::respec::RespecHold.store(false);
        kestrune_tessary::respec::RespecActive.store(false);
        HookSim::TearDown();
    }
    // One frame of the game and the core's DeathLink steps; true when a death was to be sent.
    bool frame(bool in_effect = true) {
        world.advance_frames(1);
        dl::apply_incoming_kill(in_effect);
        return in_effect && dl::detect_local_death();
    }
    int frames_until_alive() {
        int n = 0;
        while (!world.in_world() || world.hp() <= 0) {
            frame();
            if (++n > 50) break;
        }
        return n;
    }
    ks_base::log::Capture log;
};

TEST_F(DeathLink, AmnestyPeriodsCountBothWays) {
    dl::configure_amnesty(3, 2);
    EXPECT_TRUE(log.contains("DeathLink amnesty: inbound every 3, outbound every 2"));
    std::vector<bool> sent;
    for (int death = 0; death < 4; ++death) {
        world.kill_player();
        bool any = false;
        for (int i = 0; i < 3; ++i) any = frame() || any;
        sent.push_back(any);
        world.respawn();
        frames_until_alive();
    }
    EXPECT_EQ(sent, (std::vector{false, true, false, true}));
    EXPECT_EQ(log.count("DeathLink: local death pardoned by outbound amnesty"), 2u);

    EXPECT_EQ((std::vector{dl::admit_inbound(), dl::admit_inbound(), dl::admit_inbound(), dl::admit_inbound()}),
              (std::vector{false, false, true, false}));
}

TEST_F(DeathLink, ZeroPeriodsCountAsOne) {
    dl::configure_amnesty(0, 0);
    EXPECT_TRUE(log.contains("DeathLink amnesty: inbound every 1, outbound every 1"));
    EXPECT_TRUE(dl::admit_inbound());
}

TEST_F(DeathLink, IncomingKillKeepsTheRunesAcrossTheRespawn) {
    ASSERT_TRUE(dl::admit_inbound());
    EXPECT_FALSE(frame()) << "the client's own kill is not broadcast back";
    EXPECT_EQ(world.hp(), 0);
    EXPECT_EQ(world.runes(), 0u);
    EXPECT_TRUE(flags->get(dl::kDeathLinkDeathFlag));
    EXPECT_TRUE(log.contains("DeathLink: incoming kill applied (keep-runes: 5000 runes withheld; flag 76996 best-effort)"));
    EXPECT_FALSE(dl::kill_pending());

    world.respawn();
    for (int i = 0; i < 10 && !world.in_world(); ++i) EXPECT_FALSE(frame());
    ASSERT_TRUE(world.in_world());
    EXPECT_EQ(world.runes(), 5000u);
    // Five alive frames keep putting the count back; after them nothing more is written.
    for (int i = 0; i < 4; ++i) {
        world.set_runes(1);
        frame();
        EXPECT_EQ(world.runes(), 5000u) << "alive pass " << i + 2;
    }
    world.set_runes(1);
    frame();
    EXPECT_EQ(world.runes(), 1u);
    EXPECT_FALSE(dl::lock_state().state.withheld);
}

TEST_F(DeathLink, AKillWaitsForTheRespawnAndForARespec) {
    world.kill_player();
    frame();
    ASSERT_TRUE(dl::admit_inbound());
    frame();
    EXPECT_TRUE(dl::kill_pending());
    world.respawn();
    // The menu open: the step holds and marks it active.
    kestrune_tessary::respec::RespecHold.store(true);
    kestrune_tessary::respec::RespecActive.store(true);
    frames_until_alive();
    world.set_runes(70);
    frame();
    EXPECT_GT(world.hp(), 0);
    EXPECT_TRUE(dl::kill_pending());
    // The menu's cool-down (or a failed menu): still held though no longer active.
    kestrune_tessary::respec::RespecActive.store(false);
    frame();
    EXPECT_GT(world.hp(), 0);
    EXPECT_TRUE(dl::kill_pending());
    kestrune_tessary::respec::RespecHold.store(false);
    // The runes dropped at the natural death; this kill withholds what is held now.
    frame();
    EXPECT_EQ(world.hp(), 0);
    EXPECT_FALSE(dl::kill_pending());
    EXPECT_TRUE(log.contains("(keep-runes: 70 runes withheld"));
}

TEST_F(DeathLink, OutOfEffectDropsThePendingKill) {
    ASSERT_TRUE(dl::admit_inbound());
    world.leave_world();
    frame();
    EXPECT_TRUE(dl::kill_pending());
    frame(false);
    EXPECT_FALSE(dl::kill_pending());
}

TEST_F(DeathLink, GameDataDownAtTheKillDropsTheRunesTheVanillaWay) {
    host.remove_singleton("GameDataMan");
    ASSERT_TRUE(dl::admit_inbound());
    frame();
    EXPECT_EQ(world.hp(), 0);
    EXPECT_TRUE(log.contains(
        "DeathLink: incoming kill applied but GameDataMan was down -- runes NOT kept (vanilla drop); flag 76996 "
        "best-effort"));
    EXPECT_FALSE(dl::lock_state().state.withheld);
}

TEST_F(DeathLink, ADeathUnderWayWhenDetectionResumesIsNotSent) {
    dl::configure_amnesty(1, 2);
    world.kill_player();
    dl::resume_detection(true);
    EXPECT_FALSE(frame());
    EXPECT_FALSE(frame());
    world.respawn();
    frames_until_alive();
    // Counted: the next death is the second of the period and goes out.
    world.kill_player();
    EXPECT_TRUE(frame());
    EXPECT_FALSE(frame());
}

TEST_F(DeathLink, WithheldRunesAreHandedOverBeforeTheZeroAndRestoredAfterARestart) {
    ASSERT_TRUE(dl::admit_inbound());
    world.advance_frames(1);
    std::vector<std::uint32_t> heard;
    bool kept_safe = false;
    const auto sink = [&](std::uint32_t runes) {
        heard.push_back(runes);
        return kept_safe;
    };
    // Until the runes are kept safe elsewhere the kill waits: nothing is lost in between.
    dl::apply_incoming_kill(true, sink);
    world.advance_frames(1);
    EXPECT_EQ(world.runes(), 5000u);
    EXPECT_GT(world.hp(), 0);
    EXPECT_TRUE(dl::kill_pending());
    EXPECT_FALSE(dl::withholding());
    kept_safe = true;
    dl::apply_incoming_kill(true, sink);
    EXPECT_EQ(heard, (std::vector<std::uint32_t>{5000, 5000}));
    EXPECT_EQ(world.runes(), 0u);
    EXPECT_EQ(world.hp(), 0);
    EXPECT_TRUE(dl::withholding());

    // A restart before the respawn: the process forgets, the save hands the runes back.
    dl::test_support::reset_process_state();
    EXPECT_FALSE(dl::withholding());
    dl::resume_withheld(5000);
    EXPECT_TRUE(dl::withholding());
    world.respawn();
    frames_until_alive();
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(world.runes(), 5000u);
    EXPECT_FALSE(dl::withholding());
}

}  // namespace deathlink_test
