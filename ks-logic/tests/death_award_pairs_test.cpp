// The corpse-award pair table: parsing and the pairs of one seed.

#include "ks_logic/checks/death_award_sweep.hpp"

#include <gtest/gtest.h>

namespace death_award_pairs_test {

namespace da = ks_logic::death_award_sweep;

// Members are read by name, so the second pair parses although its check_flag comes first. The
// extra version and note are ignored, and 4294967295, the largest unsigned 32-bit value, is still
// accepted.
TEST(DeathAwardPairs, ParsesPairsInOrderIgnoringOtherMembers) {
    auto pairs = da::parse_pairs(
        R"({"version": 2, "pairs": [{"death_flag": 1, "check_flag": 4294967295, "note": "x"}, {"check_flag": 3, "death_flag": 2}]})");
    ASSERT_TRUE(pairs.has_value()) << pairs.error();
    EXPECT_EQ(*pairs, (std::vector<da::DeathAwardPair>{{1, 4294967295u}, {2, 3}}));
}

// One bad entry rejects the table, and the message gives its zero-based index: in the second case
// pair 0 is fine and pair 1 lacks check_flag. Flags must be integers from 0 to 4294967295, so -1,
// 1.0 and 4294967296 fail alike. An empty array has its own text, apart from a missing one.
TEST(DeathAwardPairs, ErrorTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"pairs": [{"death_flag": 1, "check_flag": 4294967296}]})", "pair 0 is not a (death_flag, check_flag) object"},
        {R"({"pairs": [{"death_flag": 1, "check_flag": 2}, {"death_flag": 1}]})",
         "pair 1 is not a (death_flag, check_flag) object"},
        {R"({"pairs": [{"death_flag": -1, "check_flag": 2}]})", "pair 0 is not a (death_flag, check_flag) object"},
        {R"({"pairs": [{"death_flag": 1.0, "check_flag": 2}]})", "pair 0 is not a (death_flag, check_flag) object"},
        {R"({"pairs": [7]})", "pair 0 is not a (death_flag, check_flag) object"},
        {R"({"pairs": []})", "zero pairs -- an empty table is a generation bug, not a quiet no-op"},
        {R"({"pairs": {}})", "no `pairs` array"},
        {R"([1])", "no `pairs` array"},
    };
    for (const auto& c : cases) {
        auto pairs = da::parse_pairs(c.text);
        ASSERT_FALSE(pairs.has_value()) << c.text;
        EXPECT_EQ(pairs.error(), c.error) << c.text;
    }
    auto broken = da::parse_pairs("{\"pairs\": [");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("not JSON: ")) << broken.error();
}

// Selection is by check_flag. With 10 and 40 in the seed, the pair (2, 20) drops out, while both
// pairs sharing 10 stay.
TEST(DeathAwardPairs, PairsOfTheSeedKeepOrder) {
    std::vector<da::DeathAwardPair> pairs{{1, 10}, {2, 20}, {3, 10}, {4, 40}};
    EXPECT_EQ(da::pairs_in_seed(pairs, {10, 40}), (std::vector<da::DeathAwardPair>{{1, 10}, {3, 10}, {4, 40}}));
    EXPECT_TRUE(da::pairs_in_seed(pairs, {}).empty());
}

}  // namespace death_award_pairs_test
