// The levels the received smithing stones afford, and weapon ids split into base and level.

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "ks_logic/gameplay/stone_upgrade.hpp"
#include "ks_logic/gameplay/upgrades.hpp"

namespace stone_upgrade_rules_test {

namespace su = ks_logic::stone_upgrade;

// Slot indexes are the stone numbers used in the cases: 1 to 9 pay for regular levels, 11 to 20
// for somber ones. Slots not listed keep their default, which the expectations read as no stones.
ks_logic::items::StoneTally tally(std::initializer_list<std::pair<std::size_t, std::uint32_t>> counts) {
    ks_logic::items::StoneTally t;
    for (const auto& [slot, n] : counts) t.slots[slot] = n;
    return t;
}

TEST(StoneUpgradeRules, RegularLevels) {
    struct Case {
        ks_logic::items::StoneTally tally;
        std::uint32_t cap;
        std::uint32_t level;
    };
    // With cap 0 the three levels of a tier cost 2, 4 and 6 stones: 11 stones pay 2 + 4 and fall
    // one short of the third level. A nonzero cap limits the cost of one level, so cap 4 makes it
    // 2 + 4 + 4 and 6 stones buy two levels. An empty tier stops the climb, whatever lies above
    // it.
    const Case cases[] = {
        {tally({}), 0, 0},
        {tally({{1, 1}}), 0, 0},
        {tally({{1, 2}}), 0, 1},
        {tally({{1, 11}}), 0, 2},
        {tally({{1, 12}, {2, 2}}), 0, 4},
        {tally({{1, 3}}), 1, 3},
        {tally({{1, 12}, {2, 12}, {3, 12}, {4, 12}, {5, 12}, {6, 12}, {7, 12}, {8, 12}}), 0, 24},
        {tally({{1, 12}, {2, 12}, {3, 12}, {4, 12}, {5, 12}, {6, 12}, {7, 12}, {8, 12}, {9, 1}}), 0, 25},
        {tally({{1, 12}, {3, 12}}), 0, 3},
        {tally({{1, 6}}), 2, 3},
        {tally({{1, 5}}), 2, 2},
        {tally({{1, 6}}), 4, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(su::affordable_regular_level(c.tally, c.cap), c.level);
}

TEST(StoneUpgradeRules, SomberLevels) {
    // Slot 13 is empty, so the stone 14s cannot be used, and the second stone 12 buys nothing
    // extra.
    EXPECT_EQ(su::affordable_somber_level(tally({{11, 1}, {12, 2}, {14, 4}})), 2u);
    EXPECT_EQ(su::affordable_somber_level(tally({{12, 5}})), 0u);
    ks_logic::items::StoneTally all;
    for (std::size_t s = 11; s <= 20; ++s) all.slots[s] = 1;
    EXPECT_EQ(su::affordable_somber_level(all), 10u);
    all.slots[20] = 0;
    EXPECT_EQ(su::affordable_somber_level(all), 9u);
}

TEST(StoneUpgradeRules, WeaponIds) {
    namespace up = ks_logic::upgrades;
    // Ids from 90000000 up are refused, and 89999999 is still split. The level is the last two
    // decimal digits, not limited to 25.
    EXPECT_EQ(up::split_weapon_level(999999), std::nullopt);
    EXPECT_EQ(up::split_weapon_level(90000000), std::nullopt);
    const auto w = up::split_weapon_level(17030007);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->base, 17030000u);
    EXPECT_EQ(w->level, 7u);
    EXPECT_EQ(up::split_weapon_level(89999999)->level, 99u);
}

}  // namespace stone_upgrade_rules_test
