// Display forms of location labels: the log form in its three modes and the overlay form.

#include "ks_logic/checks/log_location.hpp"

#include <gtest/gtest.h>

namespace log_location_test {

namespace ll = ks_logic::log_location;

// Carries every part the two forms handle: region, place, item, grant clause, map suffix and flag
// suffix, in that order.
constexpr const char* kLabel = "Region :: Place - Item, may be sweep-granted by Boss (m10_01_02_03) [f1234]";

TEST(LogForm, ModesAndMarks) {
    struct Case {
        const char* label;
        bool p;
        std::uint8_t mode;
        bool s;
        const char* expected;
    };
    // Mode 0 drops the grant clause, mode 2 keeps its wording, and 1 shortens it to "sweep:"; 7
    // behaves like 1. Only the first marker is shortened, so a second clause stays word for word.
    // A flag suffix needs digits alone, and a map suffix needs two to four groups of two digits.
    const Case cases[] = {
        {kLabel, false, 0, false, "Region :: Place - Item"},
        {kLabel, false, 1, false, "Region :: Place - Item, sweep: Boss"},
        {kLabel, false, 7, false, "Region :: Place - Item, sweep: Boss"},
        {kLabel, false, 2, false, "Region :: Place - Item, may be sweep-granted by Boss"},
        {kLabel, true, 0, true, "[P] [S] Region :: Place - Item"},
        {"X, also granted by A, may be sweep-granted by B", false, 0, false, "X"},
        {"X, also granted by A, may be sweep-granted by B", false, 1, false, "X, sweep: A, may be sweep-granted by B"},
        {"X, may be sweep-granted by A, also granted by B", false, 1, false, "X, sweep: A, also granted by B"},
        {"", true, 0, true, "[P] [S] "},
        {"", false, 0, false, ""},
        // Suffixes that are not suffixes stay.
        {"A [f]", false, 0, false, "A [f]"},
        {"A [f12a]", false, 0, false, "A [f12a]"},
        {"A [f12] x", false, 0, false, "A [f12] x"},
        {"A (m10)", false, 0, false, "A (m10)"},
        {"A (m10_01_02_03_04)", false, 0, false, "A (m10_01_02_03_04)"},
        {"A (m1_01)", false, 0, false, "A (m1_01)"},
        {"A (m100_01)", false, 0, false, "A (m100_01)"},
        {"A (m10_01)", false, 0, false, "A"},
        // The flag rule sees the last " [f" only and fails; the map rule then cuts once.
        {"A (m10_01) [f5] (m20_02)", false, 0, false, "A (m10_01) [f5]"},
    };
    for (const auto& c : cases) EXPECT_EQ(ll::format_line(c.label, c.p, c.mode, c.s), c.expected) << c.label;
}

TEST(OverlayForm, SuffixesClausesAndRegionLast) {
    struct Case {
        const char* label;
        const char* expected;
    };
    // Unlike the log form, suffixes are cut until none is left, so the second label shrinks to
    // "A". The first " - " becomes a dash only when a region was split off, and later ones stay:
    // "I - J".
    const Case cases[] = {
        {kLabel, "Place \u2014 Item; can also complete after defeating Boss, Region"},
        {"A (m10_01) [f5] (m20_02)", "A"},
        {"Place - Item", "Place - Item"},
        {"R :: Place", "Place, R"},
        {"R :: P - I - J, also granted by X", "P \u2014 I - J; can also complete after defeating X, R"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ll::overlay_label(c.label), c.expected) << c.label;
}

TEST(GrantClause, EarlierMarkerWins) {
    // The result is the index of the comma that opens the marker, so the text before it is what
    // remains after a cut.
    EXPECT_EQ(ll::find_grant_clause("X, also granted by A, may be sweep-granted by B"), 1u);
    EXPECT_EQ(ll::find_grant_clause("XY, may be sweep-granted by B"), 2u);
    EXPECT_EQ(ll::find_grant_clause("XY"), std::nullopt);
    // Each occurrence is replaced here, whereas the short log form touches only the first clause.
    EXPECT_EQ(ll::replace_all("a, also granted by b, also granted by c", ll::kAlsoMarker),
              "a; can also complete after defeating b; can also complete after defeating c");
}

}  // namespace log_location_test
