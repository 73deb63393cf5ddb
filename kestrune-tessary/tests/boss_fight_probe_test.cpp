/*
 * Tests a probe that logs the course of a boss fight, from the moment the simulated world shows a
 * boss word until that word is cleared. The fixture switches the probe on, ticks it every 100 ms
 * of a fake clock and captures what it logs; the tests change the world between stretches of ticks
 * and then search the captured lines. Times in the expected START and END lines count from the
 * tick that first saw the word, so changing the length of a run shifts them. The throttle behind
 * the SAMPLE lines is also tested alone, with plain numbers.
 */
#include "kestrune_tessary/integrations/boss_fight_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "platform/host/sim/characters.hpp"
#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace boss_fight_probe_test {

namespace bp = kestrune_tessary::boss_fight_probe;
namespace sim = platform::host::sim;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(SampleDue, EqualHpFor12SecondsGivesLinesAt0And5And10) {
    bp::SampleThrottle t;
    std::vector<std::uint64_t> due;
    for (std::uint64_t now = 0; now <= 12000; now += 500) {
        if (bp::sample_due(t, now, 10, 20, 30, 40)) due.push_back(now);
    }
    EXPECT_EQ(due, (std::vector<std::uint64_t>{0, 5000, 10000}));
    // A changed value makes a sample due at once: 12500 is only 2500 ms after the last sample, and
    // 12600 only 100 ms after that. At 12700 nothing has changed and 5000 ms have not passed, so
    // the answer is no.
    EXPECT_TRUE(bp::sample_due(t, 12500, 9, 20, 30, 40));
    EXPECT_TRUE(bp::sample_due(t, 12600, 9, 20, 29, 40));
    EXPECT_FALSE(bp::sample_due(t, 12700, 9, 20, 29, 40));
}

class BossFight : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        chars.emplace(world);
        bp::test_support::reset();
        ::unsetenv("KS_BOSSFIGHT_PROBE");
        // With the environment variable removed just above, the config alone decides whether the
        // probe is on, whatever the shell that runs the tests has set.
        shared::probes::set_from_config({{"boss_fight", true}});
        capture.clear();
    }
    void TearDown() override {
        bp::test_support::reset();
        shared::probes::set_from_config({});
        chars.reset();
        HookSim::TearDown();
    }
    // Ticks every 100 ms for `ms`.
    void run_for(int ms) {
        // The tick comes before the advance: run_for(300) ticks at 0, 100 and 200 ms and leaves
        // the clock at 300, so consecutive calls neither skip nor repeat a time.
        for (int t = 0; t < ms; t += 100) {
            bp::tick(clock);
            clock.advance(std::chrono::milliseconds(100));
        }
    }
    std::vector<std::string> lines(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& m : capture.messages()) {
            if (m.find(needle) != std::string::npos) out.push_back(m);
        }
        return out;
    }

    ks_base::FakeClock clock;
    std::optional<sim::SimCharacters> chars;
    ks_base::log::Capture capture;
};

TEST_F(BossFight, ABossBarFromStartToBossDown) {
    const auto boss = chars->add(sim::ChrSetKind::WorldBlock, 4, {.npc_param_id = 4000, .npc_id = 77, .hp = 2000,
                                                                  .base_max_hp = 2000, .speffects = {4410, 12345}});
    run_for(300);
    ASSERT_THAT(capture.messages(), ::testing::ElementsAre(StartsWith("boss-fight probe: ON (opt-in).")));
    world.set_boss_fight_word(4000);
    for (int second = 0; second < 20; ++second) {
        run_for(1000);
        // The write at second 0 stores the 2000 already there; those at seconds 3, 6, 9, 12, 15
        // and 18 lower the hp to 1700, 1400 and so on down to 200. These six changes account for
        // the many SAMPLE lines expected below.
        if (second % 3 == 0) {
            platform::host::memory::write<std::int32_t>(
                platform::host::memory::read_pointer(platform::host::memory::read_pointer(boss + 0x190)) + 0x138,
                2000 - 100 * second);
        }
    }
    platform::host::memory::write<std::int32_t>(
        platform::host::memory::read_pointer(platform::host::memory::read_pointer(boss + 0x190)) + 0x138, 0);
    run_for(500);
    world.set_boss_fight_word(0);
    run_for(200);

    EXPECT_EQ(lines("boss-fight START raw: t=0.0s npc_param 4000 npc_id 77 region 1002000 boss ").size(), 1u);
    const auto start = lines("boss-fight START: ");
    ASSERT_EQ(start.size(), 1u);
    // The first SAMPLE primes the region gate; 1.5 s later the region has settled.
    EXPECT_THAT(start[0], StartsWith("boss-fight START: t=2.0s"));
    EXPECT_EQ(lines("boss-fight START carried:").size(), 1u);
    EXPECT_THAT(lines("boss-fight START speffects OTHER:"),
                ::testing::ElementsAre(HasSubstr("2 entr(ies) [4410, 12345]")));
    EXPECT_GT(lines("boss-fight SAMPLE: ").size(), 5u);
    EXPECT_THAT(lines("boss-fight END:"), ::testing::ElementsAre(StartsWith(
                                              "boss-fight END: npc_param 4000 outcome=BOSS DOWN t=20.")));
}

TEST_F(BossFight, PlayerDeathAndAMissingBoss) {
    run_for(100);
    world.set_boss_fight_word(5000);
    run_for(3000);
    world.kill_player();
    run_for(500);
    // The player has hp again before the word clears, so PLAYER DOWN has to come from what the
    // probe saw in the ticks before.
    world.set_hp(500);
    world.set_boss_fight_word(0);
    run_for(200);
    EXPECT_EQ(lines("is not in the live character sets").size(), 1u);
    // The word appears at 0.1 s on the clock and the player dies 3.0 s later, so the last tick
    // before the death is at t=2.9. The word is cleared at t=3.5, which gives the 0.6 s unseen.
    EXPECT_THAT(lines("boss-fight END:"),
                ::testing::ElementsAre("boss-fight END: npc_param 5000 outcome=PLAYER DOWN t=2.9s unseen=0.6s last unread "
                                       "(the boss was never found in the live sets)"));
}

TEST_F(BossFight, SwitchedOffOnlyTheOffLine) {
    // This undoes the switch from SetUp. Although a boss word is set for 20 ticks, the OFF line
    // comes once and nothing else is logged.
    shared::probes::set_from_config({});
    world.set_boss_fight_word(4000);
    run_for(2000);
    EXPECT_THAT(capture.messages(),
                ::testing::ElementsAre("boss-fight probe: OFF (default). Set KS_BOSSFIGHT_PROBE=1 or "
                                       "probes.boss_fight=true to enable it"));
}

}  // namespace boss_fight_probe_test
