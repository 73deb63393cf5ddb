// The expansion blessing's pure rules: the fragment table, the modes, the cap, the clone row's
// multipliers and the change toasts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ks_logic/gameplay/lothe_blessing.hpp"

namespace lothe_blessing_rules_test {

namespace lb = ks_logic::lothe_blessing;

TEST(LotheBlessingRules, FragmentTable) {
    // The steps are uneven, so the pairs sit on both sides of a change: 34 fragments give 14 and
    // 35 give 15. Negative counts give 0, and from 50 on the level stays at 20.
    const std::pair<std::int64_t, std::int32_t> cases[] = {
        {-3, 0}, {0, 0},   {1, 1},   {2, 1},   {3, 2},   {8, 4},   {14, 7},  {15, 8},  {16, 8},  {17, 9},
        {19, 9}, {20, 10}, {22, 10}, {34, 14}, {35, 15}, {46, 18}, {47, 19}, {49, 19}, {50, 20}, {1000, 20},
    };
    for (const auto& [f, level] : cases) EXPECT_EQ(lb::fragment_level(f), level) << f;
}

TEST(LotheBlessingRules, ModesAndCap) {
    // Mode 1 goes by the fragments alone, mode 2 takes the higher of the fragment level and the
    // given level, and mode 3 uses the given level alone. In mode 2, 3 fragments are worth 2, so 9
    // wins. Other modes give no level, which differs from level 0.
    EXPECT_EQ(lb::blessing_level(1, 7, 9), 4);
    EXPECT_EQ(lb::blessing_level(2, 3, 9), 9);
    EXPECT_EQ(lb::blessing_level(2, 50, 9), 20);
    EXPECT_EQ(lb::blessing_level(2, 0, 40), 20);
    EXPECT_EQ(lb::blessing_level(3, 50, -4), 0);
    EXPECT_EQ(lb::blessing_level(3, 0, 25), 20);
    EXPECT_EQ(lb::blessing_level(0, 50, 9), std::nullopt);
    EXPECT_EQ(lb::blessing_level(4, 50, 9), std::nullopt);
    EXPECT_EQ(lb::clamp_to_cap(20, 5), 5);
    // A cap outside 1 to 19 means no cap, so the level passes unchanged.
    for (std::int32_t cap : {0, 20, 25, -1}) EXPECT_EQ(lb::clamp_to_cap(20, cap), 20) << cap;
    EXPECT_EQ(lb::clamp_to_cap(-2, 19), 0);
    EXPECT_EQ(lb::clamp_to_cap(19, 19), 19);
}

TEST(LotheBlessingRules, CloneMultipliers) {
    auto pair = lb::clone_multipliers(1.2f, 1.0f, true);
    // The pair is the ratio of the two rates and its reciprocal, here 1.2 and 1 / 1.2.
    ASSERT_TRUE(pair);
    EXPECT_FLOAT_EQ(pair->first, 1.2f);
    EXPECT_FLOAT_EQ(pair->second, 1.0f / 1.2f);
    EXPECT_EQ(lb::clone_multipliers(1.2f, 1.0f, false), std::nullopt);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The ratio must be finite and above 1, from usable positive rates. 3e38 over 1e-38 has two
    // finite inputs, but the quotient overflows a float.
    for (auto [a, b] : {std::pair{1.0f, 1.0f}, {1.0f, 1.2f}, {0.0f, -1.0f}, {1.2f, 0.0f}, {inf, 1.0f}, {nan, 1.0f},
                        {1.2f, -1.0f}, {3e38f, 1e-38f}}) {
        EXPECT_EQ(lb::clone_multipliers(a, b, true), std::nullopt) << a << " over " << b;
    }
}

TEST(LotheBlessingRules, ChangeTexts) {
    EXPECT_EQ(lb::change_text(4, 4), std::nullopt);
    // -1 stands for no earlier level: starting at 0 is silent, and starting at 4 names no old
    // value. Later texts name the old level only when it drops.
    EXPECT_EQ(lb::change_text(-1, 0), std::nullopt);
    EXPECT_EQ(lb::change_text(-1, 4), "Lothewood Blessing +4");
    EXPECT_EQ(lb::change_text(4, 2), "Lothewood Blessing +2 (was +4)");
    EXPECT_EQ(lb::change_text(4, 0), "Lothewood Blessing removed (was +4)");
    EXPECT_EQ(lb::change_text(2, 5), "Lothewood Blessing +5");
}

}  // namespace lothe_blessing_rules_test
