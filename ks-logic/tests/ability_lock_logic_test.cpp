// The ability sets against the host's action words, and the names the lock reads and prints.

#include <gtest/gtest.h>

#include "ks_logic/progression/ability_lock.hpp"

namespace ability_lock_logic_test {

namespace al = ks_logic::ability_lock;

TEST(AbilityLockLogic, MasksAndBlockedBits) {
    struct Case {
        al::AbilitySet set;
        std::uint64_t request;
        std::uint64_t mask;
        al::AbilitySet blocked;
    };
    const Case cases[] = {
        {0, ~0ull, 0, 0},
        {0x0C, 0x10000 | 0x1, 0x30000 | 0x80001, 0x0C},       // roll and r1, each by one of its bits
        {0x04, 0x20000, 0x30000, 0x04},                       // roll's other bit
        {0x10, 0x200000000ull, 0x200000002ull, 0x10},          // r2's high bit
        {0x40, 0x8, 0x400000008ull, 0x40},                    // l2
        {0x80, ~0ull, 0, 0},                                  // heal has no action bits
        {0xFF, 0x40 | 0x2000 | 0x100000, 0x6001B204Full, 0x23},
        {0x01, 0x2000, 0x40, 0},                              // crouch pressed, only jump locked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(al::blocked_in_input(c.set, c.request), c.blocked);
        EXPECT_EQ(al::input_mask_of(c.set), c.mask);
    }
}

TEST(AbilityLockLogic, ParsingAndNames) {
    EXPECT_EQ(al::parse_ability("Jump, roll"), al::AbilitySet{0x05});
    EXPECT_EQ(al::parse_ability(" \tHEAL,,r1 "), al::AbilitySet{0x88});
    EXPECT_EQ(al::parse_ability(""), al::AbilitySet{0});
    EXPECT_EQ(al::parse_ability("jump, fly").error(), "unknown ability fly -- valid: jump, crouch, roll, r1, r2, l1, l2, heal");
    EXPECT_EQ(al::parse_ability("jump;roll").error(),
              "unknown ability jump;roll -- valid: jump, crouch, roll, r1, r2, l1, l2, heal");

    EXPECT_EQ(al::ability_index("  L2 "), std::optional<std::uint8_t>{6});
    EXPECT_EQ(al::ability_index("heal"), std::optional<std::uint8_t>{7});
    EXPECT_EQ(al::ability_index("r 1"), std::nullopt);

    EXPECT_EQ(al::names_of(0), "");
    EXPECT_EQ(al::names_of(0x0C), "roll,r1");
    EXPECT_EQ(al::set_bit_names(0xFF), "jump,crouch,roll,r1,r2,l1,l2,heal");
}

}  // namespace ability_lock_logic_test
