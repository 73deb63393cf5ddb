/*
 * Drives a fight tracker, a region gate and the text helpers with scripted millisecond clocks, and
 * checks each answer. The tracker turns the current target id into start, sample, capped and end
 * events, at most one per call, and the gate tells when a region has held long enough to take the
 * first sample. Both keep state between calls, so each step of a script depends on the ones before
 * it and cannot be moved alone. The text helpers are checked apart from them, on fixed health
 * figures.
 */
#include "ks_logic/integrations/boss_fight_probe.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace boss_fight_probe_test {

namespace bf = ks_logic::boss_fight_probe;
using bf::EventKind;
using bf::TrackEvent;

// The availability field comes last with a default of true, so only a step whose target cannot be
// read has to name it.
struct Step {
    std::uint64_t now;
    std::uint32_t target;
    TrackEvent expected;
    bool available = true;
};

// The tracker is taken by reference, so its state runs through all the steps and the caller can
// check active afterwards.
void play(bf::BossFightTracker& t, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        EXPECT_EQ(bf::track_target(t, s.now, s.available, s.target), s.expected) << "at " << s.now;
    }
}

// The fight starts at 1000 and samples fall due every 500 ms. The sample at 3100 is 600 ms past
// the due time of 2500, so the next one is due at 3600. The end event reports 3600 - 1000 = 2600
// ms up to the last sighting and 4050 - 3600 = 450 ms unseen since.
TEST(TrackTarget, StartGridCatchUpAndEnd) {
    bf::BossFightTracker t;
    play(t, {
                {1000, 0, {}},
                {1000, 7, {EventKind::Start, 7}},
                {1499, 7, {}},
                {1500, 7, {EventKind::Sample, 7, 500}},
                // Late by 200 ms: the grid holds (next due 2000 + 500).
                {2200, 7, {EventKind::Sample, 7, 1200}},
                {2499, 7, {}},
                // 500 ms or more past due: the grid restarts from now.
                {3100, 7, {EventKind::Sample, 7, 2100}},
                {3500, 7, {}},
                {3600, 7, {EventKind::Sample, 7, 2600}},
                {4000, 0, {}, false},  // no GameDataMan: nothing changes
                {4050, 0, {EventKind::End, 7, 2600, 450}},
                {4100, 0, {}},
            });
    EXPECT_FALSE(t.active);
}

// A change of target takes two calls: the end of 7 comes at 400 and the start of 9 only at 450.
// The end counts from the last sighting at 300, not from a sample, giving 200 and 100. When the
// clock falls back to 200, the fight restarts without an end event; falling back with no target
// just clears it.
TEST(TrackTarget, AnotherTargetEndsAndAClockBehindRestarts) {
    bf::BossFightTracker t;
    play(t, {
                {100, 7, {EventKind::Start, 7}},
                {300, 7, {}},
                {400, 9, {EventKind::End, 7, 200, 100}},
                {450, 9, {EventKind::Start, 9}},
                {200, 9, {EventKind::Start, 9}},
                {100, 0, {}},
            });
    EXPECT_FALSE(t.active);
}

// The call at i = 1199 is 600000 ms into the fight and yields Capped instead of a 1200th sample.
// The remaining 100 calls yield neither.
TEST(TrackTarget, CappedOnceAfter1199SamplesAndEndKeepsTheWholeLength) {
    bf::BossFightTracker t;
    ASSERT_EQ(bf::track_target(t, 0, true, 7).kind, EventKind::Start);
    int samples = 0;
    int capped = 0;
    std::uint64_t now = 0;
    for (int i = 0; i < 1300; ++i) {
        now += 500;
        const auto e = bf::track_target(t, now, true, 7);
        samples += e.kind == EventKind::Sample;
        if (e.kind == EventKind::Capped) {
            ++capped;
            EXPECT_EQ(e.elapsed_ms, 600000u);
        }
    }
    EXPECT_EQ(samples, 1199);
    EXPECT_EQ(capped, 1);
    // Sightings after the cap still extend the fight, so the end reports 1300 * 500 = 650000 ms
    // and 10 ms unseen.
    EXPECT_EQ(bf::track_target(t, now + 10, true, 0), (TrackEvent{EventKind::End, 7, now, 10}));
}

// The gate answers 0 on its priming call, 1 once when the region has settled, and 2 otherwise.
// Region 20 is first seen at 1000, so it settles at 2500; the missing reading at 2499 does not
// restart the wait.
TEST(TrackSample, SettlesAfterOneAndAHalfSecondsInOneRegion) {
    struct Case {
        std::uint64_t now;
        std::optional<std::uint32_t> region;
        int expected;
    };
    bf::RegionGate gate;
    for (const auto& c : std::vector<Case>{
             {0, 10, 0},       // primes and holds 10
             {500, 10, 2},
             {1000, 20, 2},    // a region change restarts the wait
             {2000, 20, 2},
             {2499, std::nullopt, 2},
             {2500, 20, 1},
             {3000, 20, 2},    // the first sample is done
         }) {
        EXPECT_EQ(bf::track_sample(gate, c.now, c.region), c.expected) << c.now;
    }
    // Priming without a region holds nothing.
    bf::RegionGate empty;
    EXPECT_EQ(bf::track_sample(empty, 0, std::nullopt), 0);
    EXPECT_FALSE(empty.held);
    // The wait begins when a region first appears, so 100 + 1500 gives 1600.
    EXPECT_EQ(bf::track_sample(empty, 100, 5), 2);
    EXPECT_EQ(bf::track_sample(empty, 1600, 5), 1);
}

// A maximum of 0 and a negative value both give 0 percent, and fractions are cut off, so 1 of 3 is
// 33. The largest 32-bit values must still give 100, so the multiplication needs a wider type.
TEST(BossFightTexts, PercentSampleLineAndEnd) {
    EXPECT_EQ(bf::percent(5, 0), 0);
    EXPECT_EQ(bf::percent(-20, 100), 0);
    EXPECT_EQ(bf::percent(1, 3), 33);
    EXPECT_EQ(bf::percent(2147483647, 2147483647), 100);
    EXPECT_EQ(bf::sample_line("SAMPLE", 12345, 7, 42, -5, {50, 200}, {300, 600}),
              "boss-fight SAMPLE: t=12.3s npc_param 7 npc_id 42 region -5 boss 50/200 (25%) player 300/600 (50%)");
    // A missing region prints as a question mark, while a negative one such as -5 above prints as
    // it is.
    EXPECT_EQ(bf::sample_line("START", 0, 7, 42, std::nullopt, {1, 3}, {0, 0}),
              "boss-fight START: t=0.0s npc_param 7 npc_id 42 region ? boss 1/3 (33%) player 0/0 (0%)");

    const bf::LastFightSample full{true, {100, 200}, {600, 600}};
    const bf::LastFightSample boss_dead{true, {0, 200}, {0, 600}};
    const bf::LastFightSample unread{};
    // Boss and player are both at 0 in this sample, and the boss's fall decides the outcome even
    // though the flag passed is true.
    EXPECT_EQ(bf::fight_outcome(boss_dead, true), bf::Outcome::BossDown);
    EXPECT_EQ(bf::fight_outcome(full, true), bf::Outcome::PlayerDown);
    EXPECT_EQ(bf::fight_outcome(unread, false), bf::Outcome::Unresolved);
    EXPECT_EQ(bf::end_text(7, bf::Outcome::BossDown, 20450, 0, boss_dead),
              "boss-fight END: npc_param 7 outcome=BOSS DOWN t=20.4s unseen=0.0s last boss 0/200 (0%) player 0/600 (0%)");
    // A player last seen at 600/600 contradicts PLAYER DOWN, so the text ends with the fault note.
    EXPECT_EQ(bf::end_text(7, bf::Outcome::PlayerDown, 1000, 1500, full),
              "boss-fight END: npc_param 7 outcome=PLAYER DOWN t=1.0s unseen=1.5s last boss 100/200 (50%) player "
              "600/600 (100%) -- INSTRUMENT FAULT: outcome=PLAYER DOWN with the last player sample at 100% is "
              "impossible; the player HP channel did not measure this fight (client#201)");
    // Without a sample there are no health figures to contradict the outcome, so no fault note
    // follows.
    EXPECT_EQ(bf::end_text(7, bf::Outcome::PlayerDown, 0, 0, unread),
              "boss-fight END: npc_param 7 outcome=PLAYER DOWN t=0.0s unseen=0.0s last unread (the boss was never "
              "found in the live sets)");
}

}  // namespace boss_fight_probe_test
