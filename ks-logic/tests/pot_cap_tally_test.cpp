/*
 * Exercises a tally that sums suppressed quantities per goods id and turns them into a report.
 * Each record call passes the id, a wanted quantity and an allowance, and what exceeds the
 * allowance is added to that id's row. Rows are limited to eight, later ids only raise an overflow
 * count, and taking the report resets everything.
 */
#include "ks_logic/delivery/pot_cap_tally.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pot_cap_tally_test {

using namespace ks_logic::pot_cap_tally;

TEST(PotCapTally, RowsPerGoodsInFirstSeenOrder) {
    PotCapTally t;
    record(t, 0x4000251C, 3, 0);
    record(t, 0x4000251D, 1, 0);
    record(t, 0x4000251C, 2, 0);
    record(t, 0x4000251C, 2, 2);  // nothing suppressed
    record(t, 0x4000251C, 4, -7);  // a negative allowance counts as none
    ASSERT_EQ(t.row_count, 2u);
    // The quantity is 3 + 2 + 4 = 9 over three calls; the fully allowed call raises neither
    // number.
    EXPECT_EQ(t.rows[0], (Row{9, 0x4000251C, 3}));
    EXPECT_EQ(t.rows[1], (Row{1, 0x4000251D, 1}));
    EXPECT_EQ(format(t),
              "pot-cap tally (world edge): 10 item(s) suppressed at the permanent safety cap, across 2 row(s): goods "
              "0x4000251c x3 (9 item(s)), goods 0x4000251d x1 (1 item(s)). Their TY delivery watermark advanced so "
              "later items were not blocked (world#692)");
}

TEST(PotCapTally, ANinthGoodsOnlyCountsAsOverflow) {
    PotCapTally t;
    // Ids 0 to 7 fill the rows and the ninth overflows. The next call makes two overflows: calls
    // are counted there, not its quantity of 5.
    for (std::uint32_t g = 0; g < 9; ++g) record(t, 0x40000000 + g, 1, 0);
    record(t, 0x40000100, 5, 0);
    EXPECT_EQ(t.row_count, 8u);
    EXPECT_EQ(t.overflow_caps, 2u);
    EXPECT_NE(format(t).find(" -- plus 2 cap(s) on rows beyond the 8 this tally holds, NOT counted above."),
              std::string::npos);
}

TEST(PotCapTally, QuantitiesSaturate) {
    PotCapTally t;
    // Seeding the row one below the maximum makes adding 5 overflow unless the sum saturates.
    t.rows[0] = Row{std::numeric_limits<std::int64_t>::max() - 1, 0x40000001, 1};
    t.row_count = 1;
    record(t, 0x40000001, 5, 0);
    EXPECT_EQ(t.rows[0].quantity, std::numeric_limits<std::int64_t>::max());
}

TEST(PotCapTally, TakingTheReportEmptiesTheTally) {
    PotCapTally t;
    EXPECT_FALSE(take_report(t).has_value());
    record(t, 0x4000251C, 1, 0);
    EXPECT_TRUE(take_report(t).has_value());
    EXPECT_EQ(t, PotCapTally{});
    EXPECT_FALSE(take_report(t).has_value());
}

}  // namespace pot_cap_tally_test
