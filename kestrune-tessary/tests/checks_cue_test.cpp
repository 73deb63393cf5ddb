// The collect step: the cue through the sound seam, with its cooldown, and the pending-check set.

#include <gtest/gtest.h>

#include "kestrune_tessary/core/check_reports.hpp"
#include "platform/os/sound.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace checks_cue_test {

using namespace kestrune_tessary::core;
using namespace std::chrono_literals;
using session_test::Harness;
using Ids = std::vector<std::int64_t>;

// SetUp empties the sound record before each test because it is reached through free functions and
// not through the fixture. A sound left by an earlier test would otherwise be counted in the size
// checks.
class CollectCue : public ::testing::Test {
protected:
    void SetUp() override { platform::os::clear_played_sounds(); }

    // The setting stays optional all the way through, so a test can tell a missing value from an
    // explicit false.
    session_test::SessionPtr core_with(std::optional<bool> sound_cue) {
        auto config = h.config();
        config.sound_cue = sound_cue;
        return h.core(config);
    }

    Harness h;
    ks_base::log::Capture log;
};

TEST_F(CollectCue, PlaysTheSystemSoundAsynchronouslyWithoutDefault) {
    auto core = core_with(true);
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    EXPECT_EQ(platform::os::played_sounds(),
              (std::vector<platform::os::SoundRecord>{
                  {"SystemAsterisk", platform::os::kSoundAlias | platform::os::kSoundNoDefault |
                                         platform::os::kSoundAsync}}));
}

TEST_F(CollectCue, CooldownSilencesABurstAndTheNextCueSaysHowMany) {
    auto core = core_with(true);
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    h.clock.advance(300ms);
    play_collect_cue(tick_context(*core), core->checks, Ids{9002});
    // At 300 ms the second pickup is still inside the 750 ms cooldown, so the count stays at one.
    // Nothing is logged yet: the silenced pickup is reported by the next cue that does play.
    EXPECT_EQ(platform::os::played_sounds().size(), 1u);
    EXPECT_FALSE(log.contains("collect-cue"));

    // 300 + 450 lands exactly on the cooldown, so an elapsed time equal to it is already enough
    // for a sound.
    h.clock.advance(450ms);  // 750 ms after the first cue
    play_collect_cue(tick_context(*core), core->checks, Ids{9003});
    EXPECT_EQ(platform::os::played_sounds().size(), 2u);
    EXPECT_EQ(log.messages(ks_base::log::Level::Info),
              (std::vector<std::string>{"collect-cue: 1 pickup(s) silenced by the 750ms cooldown since the last cue"}));
    // The cooldown holds back the sound alone. 9002 was silenced and is pending all the same.
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001, 9002, 9003}));
}

TEST_F(CollectCue, SameLocationTwiceCuesOnceAndIsPendingOnce) {
    auto core = core_with(true);
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    // Five seconds is far past the cooldown, so the missing second sound can come only from 9001
    // having been cued before.
    h.clock.advance(5s);
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    EXPECT_EQ(platform::os::played_sounds().size(), 1u);
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001}));
}

TEST_F(CollectCue, WithoutTheSoundSettingIdsAreStillCollected) {
    for (std::optional<bool> setting : {std::optional<bool>{}, std::optional<bool>{false}}) {
        platform::os::clear_played_sounds();
        auto core = core_with(setting);
        play_collect_cue(tick_context(*core), core->checks, Ids{9001, 9002});
        EXPECT_TRUE(platform::os::played_sounds().empty());
        EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001, 9002}));
        // With the sound off, ids are not noted as cued either; they go into the pending set and
        // nowhere else in this state.
        EXPECT_TRUE(core->checks.collect_cue.cued.empty());
    }
}

TEST_F(CollectCue, PerSeedResetForgetsCuedLocationsAndPendingChecks) {
    auto core = core_with(true);
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    // Set by hand, since no report runs here and the reset needs something to clear.
    core->checks.report_deferred = true;
    core->reset_per_seed_state();
    EXPECT_TRUE(core->checks.pending_checks.empty());
    EXPECT_FALSE(core->checks.report_deferred);
    EXPECT_EQ(core->checks.collect_cue, ks_logic::collect_cue::CollectCueState{});

    h.clock.advance(1s);
    play_collect_cue(tick_context(*core), core->checks, Ids{9001});
    // The same id sounds again after the reset, whereas without one it stays silent however long
    // the wait. The second sound therefore shows that the cued set was forgotten.
    EXPECT_EQ(platform::os::played_sounds().size(), 2u);
}

}  // namespace checks_cue_test
