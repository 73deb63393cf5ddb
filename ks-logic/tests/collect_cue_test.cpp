/*
 * Drives the rule that decides whether picking up items plays a cue. Each test builds a fresh
 * CollectCueState, passes location ids and a clock reading in milliseconds to decide, and checks
 * both the returned Decision and what the call left in the state. The state carries over from call
 * to call, so the order of calls within a test is part of its setup.
 */
#include "ks_logic/checks/collect_cue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace collect_cue_test {

using namespace ks_logic::collect_cue;

Decision at(CollectCueState& s, std::vector<std::int64_t> ids, std::uint64_t now) { return decide(s, ids, now); }

TEST(CollectCue, FirstPickupPlaysWithNothingSilenced) {
    CollectCueState s;
    EXPECT_EQ(at(s, {7001}, 100), (Decision{true, 0}));
    EXPECT_EQ(s.last_cue_ms, 100u);
    EXPECT_EQ(s.cued, (std::unordered_set<std::int64_t>{7001}));
}

TEST(CollectCue, CooldownSilencesAndTheNextCueClosesTheCount) {
    CollectCueState s;
    EXPECT_EQ(at(s, {1}, 1000), (Decision{true, 0}));
    // 1749 is 749 ms after the cue at 1000 and stays silent; 1750 is exactly 750 ms after it and
    // plays.
    EXPECT_EQ(at(s, {2}, 1749), (Decision{false, 0}));
    EXPECT_EQ(s.silenced, 1u);
    EXPECT_EQ(at(s, {3}, 1750), (Decision{true, 1}));
    EXPECT_EQ(s.silenced, 0u);
    EXPECT_EQ(s.last_cue_ms, 1750u);
}

TEST(CollectCue, SilencedPickupDoesNotMoveTheCooldownWindow) {
    CollectCueState s;
    at(s, {1}, 0);
    at(s, {2}, 700);  // silenced; the window still counts from 0
    EXPECT_EQ(at(s, {3}, 760), (Decision{true, 1}));
}

TEST(CollectCue, LocationsCuedBeforeNeitherPlayNorCount) {
    CollectCueState s;
    at(s, {1, 2}, 0);
    at(s, {3}, 100);  // silenced once
    CollectCueState before = s;
    // 5000 is far past the cooldown, so the ids alone cause the refusal. Id 3 was silenced, yet it
    // counts as cued before.
    EXPECT_EQ(at(s, {1, 2, 3}, 5000), (Decision{false, 0}));
    EXPECT_EQ(s, before);
}

TEST(CollectCue, EmptyListChangesNothing) {
    CollectCueState s;
    EXPECT_EQ(at(s, {}, 10), (Decision{false, 0}));
    EXPECT_EQ(s, CollectCueState{});
}

TEST(CollectCue, SameNewLocationTwiceIsOneDecision) {
    CollectCueState s;
    at(s, {1}, 0);
    EXPECT_EQ(at(s, {5, 5}, 100), (Decision{false, 0}));
    EXPECT_EQ(s.silenced, 1u);
}

TEST(CollectCue, ClockReadingBeforeTheLastCueCountsAsNoTimePassed) {
    CollectCueState s;
    at(s, {1}, 5000);
    // With unsigned times, 4000 - 5000 would wrap to a huge elapsed time and let the cue play.
    EXPECT_EQ(at(s, {2}, 4000), (Decision{false, 0}));
    EXPECT_EQ(s.silenced, 1u);
}

TEST(CollectCue, NewLocationsKeepsListOrderWithoutRepeats) {
    CollectCueState s;
    s.cued = {4};
    std::vector<std::int64_t> ids{9, 4, 2, 9, 7};
    EXPECT_EQ(new_locations(s, ids), (std::vector<std::int64_t>{9, 2, 7}));
}

}  // namespace collect_cue_test
