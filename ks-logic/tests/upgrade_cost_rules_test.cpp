// Which upgrade-cost material slots the flattening lowers, and the cap a configured value becomes.

#include <gtest/gtest.h>

#include <cstdint>

#include "ks_logic/gameplay/upgrade_cost.hpp"

namespace upgrade_cost_rules_test {

TEST(UpgradeCostRules, ShouldClamp) {
    struct Case {
        std::int32_t material;
        std::int8_t count;
        std::int64_t cap;
        bool clamp;
    };
    const Case cases[] = {
        {10101, 4, 1, true},     // a regular stone above the cap
        {10100, 2, 1, true},
        {10107, 12, 6, true},
        {10140, 2, 1, true},     // the regular ancient-dragon stone
        {10101, 1, 1, false},    // already at the cap
        {10101, 0, 1, false},
        {10101, -3, 1, false},   // a negative byte is below any cap
        {10160, 4, 1, false},    // somber stones keep their cost
        {10200, 2, 1, false},
        {10108, 4, 1, false},    // just past the regular tiers
        {10099, 4, 1, false},
        {0, 4, 1, false},
        {10101, 4, 0, false},    // off
        {10101, 4, -1, false},
        {10101, 9, 7, false},    // out of range: the caller stores 7 as 6 first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ks_logic::upgrade_cost::should_clamp(c.material, c.count, c.cap), c.clamp)
            << c.material << " x" << int{c.count} << " cap " << c.cap;
    }
}

TEST(UpgradeCostRules, CapFromConfiguredValue) {
    struct Case {
        std::int64_t value;
        std::int32_t cap;
    };
    const Case cases[] = {{0, 0}, {-5, 0}, {1, 1}, {6, 6}, {7, 6}, {1'000'000'000'000, 6}};
    for (const auto& c : cases) EXPECT_EQ(ks_logic::upgrade_cost::clamp_cap(c.value), c.cap) << c.value;
    // A cap of 7 is kept as 6, so a count of 9 is lowered to 6.
    const auto cap = ks_logic::upgrade_cost::clamp_cap(7);
    EXPECT_TRUE(ks_logic::upgrade_cost::should_clamp(10103, 9, cap));
    EXPECT_FALSE(ks_logic::upgrade_cost::should_clamp(10103, 6, cap));
}

}  // namespace upgrade_cost_rules_test
