#include "ks_logic/checks/log_location.hpp"

#include <gtest/gtest.h>

namespace log_location_test {

using ks_logic::log_location::find_grant_clause;
using ks_logic::log_location::format_line;

TEST(LogLocationLogForm, Table) {
    const std::string label = "Region :: Place - Item, may be sweep-granted by Boss (m10_01_02_03) [f1234]";
    struct Case {
        std::string label;
        bool p;
        std::uint8_t mode;
        bool s;
        std::string want;
    };
    const Case cases[] = {
        {label, false, 0, false, "Region :: Place - Item"},
        {label, false, 1, false, "Region :: Place - Item, sweep: Boss"},
        {label, false, 7, false, "Region :: Place - Item, sweep: Boss"},
        {label, false, 2, false, "Region :: Place - Item, may be sweep-granted by Boss"},
        {label, true, 0, true, "[P] [S] Region :: Place - Item"},
        {"A [f]", false, 0, false, "A [f]"},
        {"A [f12a]", false, 0, false, "A [f12a]"},
        {"A [f12] x", false, 0, false, "A [f12] x"},
        {"A (m10)", false, 0, false, "A (m10)"},
        {"A (m10_01_02_03_04)", false, 0, false, "A (m10_01_02_03_04)"},
        {"A (m1_01)", false, 0, false, "A (m1_01)"},
        {"A (m100_01)", false, 0, false, "A (m100_01)"},
        {"A (m10_01) [f5] (m20_02)", false, 0, false, "A (m10_01) [f5]"},
        {"X, also granted by A, may be sweep-granted by B", false, 0, false, "X"},
        {"X, also granted by A, may be sweep-granted by B", false, 1, false, "X, sweep: A, may be sweep-granted by B"},
        {"", false, 0, false, ""},
        {"", true, 2, true, "[P] [S] "},
    };
    for (const Case& c : cases) EXPECT_EQ(format_line(c.label, c.p, c.mode, c.s), c.want) << c.label << " mode " << int(c.mode);
}

TEST(LogLocationLogForm, GrantClauseIsTheEarlierMarker) {
    EXPECT_EQ(find_grant_clause("X, also granted by A, may be sweep-granted by B"), 1u);
    EXPECT_EQ(find_grant_clause("Y, may be sweep-granted by B, also granted by A"), 1u);
    EXPECT_FALSE(find_grant_clause("plain").has_value());
}

}  // namespace log_location_test
