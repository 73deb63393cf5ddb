// Progressive tiers: each copy turns into the next tier once, the copies past the last tier into
// the fallback goods, and a replayed receive index into nothing while still consumed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ks_logic/delivery/progressive.hpp"

namespace progressive_test {

using ks_logic::progressive::NextTier;
using ks_logic::progressive::next_tier;
using ks_logic::progressive::ProgressiveGrants;
using ks_logic::slot_data::ProgressiveGrantTable;

struct State {
    ProgressiveGrantTable tiers{{"Progressive Blade",
                                 {{{100}, {71000}, false}, {{101, 102}, {}, true}, {{}, {71002}, false}}}};
    std::unordered_map<std::string, std::int32_t> counter;
    std::int64_t high = -1;
    ProgressiveGrants view() { return {&tiers, &counter, &high}; }
};

TEST(Progressive, ThreeTiersReceivedFiveTimes) {
    State s;
    struct Case {
        std::int64_t index;
        NextTier want;
    };
    const std::vector<Case> cases{
        {3, {true, {71000}, {0x40000064}, false, false}},
        {5, {true, {}, {0x40000065, 0x40000066}, true, false}},
        {8, {true, {71002}, {}, false, false}},
        {9, {true, {}, {0x40000B67}, false, true}},
        {12, {true, {}, {0x40000B67}, false, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(next_tier(s.view(), "Progressive Blade", c.index), c.want) << c.index;
    EXPECT_EQ(s.counter.at("Progressive Blade"), 5);
    EXPECT_EQ(s.high, 12);
}

TEST(Progressive, AReplayedIndexIsHandledWithoutATierAndOtherNamesAreNotHandled) {
    State s;
    EXPECT_EQ(next_tier(s.view(), "Progressive Blade", 4).flags, std::vector<std::uint32_t>{71000});
    for (std::int64_t replay : {4, 2, 0}) {
        EXPECT_EQ(next_tier(s.view(), "Progressive Blade", replay), (NextTier{true, {}, {}, false, false}));
    }
    EXPECT_EQ(s.counter.at("Progressive Blade"), 1);
    EXPECT_EQ(s.high, 4);

    // Exact name match only; not handled leaves the state alone.
    for (const char* other : {"progressive blade", "Progressive Blade ", "Torch"}) {
        EXPECT_EQ(next_tier(s.view(), other, 9), NextTier{}) << other;
    }
    EXPECT_EQ(s.high, 4);
    EXPECT_EQ(s.counter.size(), 1u);
}

TEST(Progressive, TheHighIndexIsSharedAcrossItems) {
    State s;
    s.tiers["Progressive Shield"] = {{{200}, {}, false}};
    EXPECT_EQ(next_tier(s.view(), "Progressive Shield", 7).goods, std::vector<std::uint32_t>{0x400000C8});
    // An earlier index of another item counts as seen.
    EXPECT_EQ(next_tier(s.view(), "Progressive Blade", 6), (NextTier{true, {}, {}, false, false}));
    EXPECT_FALSE(s.counter.contains("Progressive Blade"));
}

}  // namespace progressive_test
