// Reading client version texts and ranking them.
#include "ks_semver/semver.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace semver_test {

using ks_semver::compare;
using ks_semver::parse;

// Mirrors SemVer with the numbers first, so that a row reads in the order of the version text.
// SemVer itself begins with the pre-release, and its braces would have to as well.
struct Parsed {
    std::uint64_t major, minor, patch, fixpack;
    std::vector<std::string> prerelease;
};

struct ParseCase {
    const char* input;
    Parsed expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

class SemverParses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SemverParses, IntoItsFields) {
    const auto parsed = parse(GetParam().input);
    // The streamed message is evaluated just when the check fails, so error() is not called on a
    // successful result. The ASSERT also keeps the field reads below from touching a missing
    // value.
    ASSERT_TRUE(parsed) << to_string(parsed.error());
    const Parsed& e = GetParam().expected;
    EXPECT_EQ(parsed->major, e.major);
    EXPECT_EQ(parsed->minor, e.minor);
    EXPECT_EQ(parsed->patch, e.patch);
    EXPECT_EQ(parsed->fixpack, e.fixpack);
    EXPECT_EQ(parsed->prerelease, e.prerelease);
}

// "1.2.3-rc-1.x" splits at its first dash, leaving "rc-1" whole. In "1.0.0-+f3" the build goes
// first, and the bare dash that remains still gives one empty identifier. 18446744073709551615 is
// the largest 64-bit value and must survive in the core and in the build alike.
INSTANTIATE_TEST_SUITE_P(
    Versions, SemverParses,
    ::testing::Values(ParseCase{"1.2.3", {1, 2, 3, 0, {}}}, ParseCase{"1.2.3.4", {1, 2, 3, 4, {}}},
                      ParseCase{"1.2.3+f4", {1, 2, 3, 4, {}}}, ParseCase{"1.2.3.4+f4", {1, 2, 3, 4, {}}},
                      ParseCase{"1.2.3.4+f04", {1, 2, 3, 4, {}}},
                      // Build texts other than "f<digits>" carry no fix pack.
                      ParseCase{"1.2.3+fix", {1, 2, 3, 0, {}}}, ParseCase{"1.2.3+F4", {1, 2, 3, 0, {}}},
                      ParseCase{"1.2.3+f", {1, 2, 3, 0, {}}}, ParseCase{"1.2.3+build.7", {1, 2, 3, 0, {}}},
                      ParseCase{"1.2.3.5+build.7", {1, 2, 3, 5, {}}},
                      // A build fix pack past 64 bits reads as 0.
                      ParseCase{"1.2.3+f18446744073709551616", {1, 2, 3, 0, {}}},
                      ParseCase{"1.2.3+f18446744073709551615", {1, 2, 3, 18446744073709551615u, {}}},
                      ParseCase{"1.2.3-rc.1+f2", {1, 2, 3, 2, {"rc", "1"}}},
                      ParseCase{"1.2.3-rc-1.x", {1, 2, 3, 0, {"rc-1", "x"}}},
                      ParseCase{"1.0.0-", {1, 0, 0, 0, {""}}}, ParseCase{"1.0.0-a..b", {1, 0, 0, 0, {"a", "", "b"}}},
                      ParseCase{"1.0.0-+f3", {1, 0, 0, 3, {""}}},
                      ParseCase{"01.002.0003", {1, 2, 3, 0, {}}},
                      ParseCase{"18446744073709551615.0.0", {18446744073709551615u, 0, 0, 0, {}}}));

struct ErrorCase {
    const char* input;
    const char* text;
};

// The quotes make a leading space or an empty input visible in a failure message.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << '"' << c.input << '"';
}

class SemverRefuses : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SemverRefuses, NamingTheWholeInput) {
    const auto parsed = parse(GetParam().input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(to_string(parsed.error()), GetParam().text);
    // Goes through the fmt::formatter specialisation, which has to give the same text as
    // to_string.
    EXPECT_EQ(fmt::format("{}", parsed.error()), GetParam().text);
}

// Some inputs fail elsewhere than they seem to. In "1.+2.3" the plus starts the build, so the core
// is "1." with two parts. "1..2.3" has four parts and gets past the count, then fails on the empty
// second one. In "1.2-rc.3" the dot after the dash belongs to the pre-release and cannot supply
// the third number.
INSTANTIATE_TEST_SUITE_P(
    Versions, SemverRefuses,
    ::testing::Values(ErrorCase{"1.2.3.4+f5", "fixpack spelled twice and differently: 1.2.3.4+f5"},
                      ErrorCase{"1.2", "bad semver core: 1.2"},
                      ErrorCase{"1.2.3.4.5", "bad semver core: 1.2.3.4.5"},
                      ErrorCase{"1..2.3", "bad semver core: 1..2.3"},
                      ErrorCase{"1.2.", "bad semver core: 1.2."},
                      ErrorCase{"v1.2.3", "bad semver core: v1.2.3"},
                      ErrorCase{"1.2.3a", "bad semver core: 1.2.3a"},
                      ErrorCase{"1.+2.3", "bad semver core: 1.+2.3"},
                      ErrorCase{" 1.2.3", "bad semver core:  1.2.3"},
                      ErrorCase{"", "bad semver core: "},
                      ErrorCase{"99999999999999999999.0.0", "bad semver core: 99999999999999999999.0.0"},
                      ErrorCase{"1.2.3.x", "bad semver core: 1.2.3.x"},
                      ErrorCase{"1.2.3.99999999999999999999", "bad semver core: 1.2.3.99999999999999999999"},
                      // The fourth part and the build are compared before the first three parts.
                      ErrorCase{"x.2.3.4+f5", "fixpack spelled twice and differently: x.2.3.4+f5"},
                      ErrorCase{"x.2.3.y+f5", "bad semver core: x.2.3.y+f5"},
                      ErrorCase{"1.2-rc.3", "bad semver core: 1.2-rc.3"}));

// Each row is ordered lowest first; every pair in a row compares less, and each compares equal
// to itself.
class SemverOrders : public ::testing::TestWithParam<std::vector<const char*>> {};

// Compares each text with all later ones and not just its neighbour, so an order that is not
// transitive is caught too. The first row's seven texts give 21 pairs, each checked in both
// directions.
TEST_P(SemverOrders, LowestFirst) {
    const auto& row = GetParam();
    for (std::size_t i = 0; i < row.size(); ++i) {
        const auto a = parse(row[i]);
        ASSERT_TRUE(a) << row[i];
        EXPECT_EQ(compare(*a, *a), std::strong_ordering::equal) << row[i];
        for (std::size_t j = i + 1; j < row.size(); ++j) {
            const auto b = parse(row[j]);
            ASSERT_TRUE(b) << row[j];
            EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << row[i] << " < " << row[j];
            EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << row[j] << " > " << row[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SemverOrders,
    ::testing::Values(std::vector<const char*>{"0.9.9", "1.0.0-rc.1", "1.0.0", "1.0.0.1", "1.0.1", "1.1.0", "2.0.0"},
                      std::vector<const char*>{"1.0.0-", "1.0.0"},
                      std::vector<const char*>{"1.0.0-rc.9", "1.0.0-rc.10"},
                      std::vector<const char*>{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1"},
                      // Numeric identifiers rank below text ones; the empty identifier is text.
                      std::vector<const char*>{"1.0.0-2", "1.0.0-10", "1.0.0-", "1.0.0-0a", "1.0.0-a"},
                      std::vector<const char*>{"1.0.0-123456789012345678901", "1.0.0-123456789012345678902",
                                               "1.0.0-1234567890123456789010"},
                      // The fix pack ranks above the pre-release.
                      std::vector<const char*>{"1.0.0-rc.1", "1.0.0", "1.0.0.1-rc.1", "1.0.0+f1", "1.0.0.2"}));

struct EqualCase {
    const char* a;
    const char* b;
};

// Equal rank does not mean equal fields: "007" and "7" are stored as written and match just in
// compare. "+build.7" states no fix pack and "+f0" states 0, and both rank like a version without
// a build. The long identifier has 26 digits but is 1 once its zeros are stripped.
TEST(SemverOrders, EqualPairs) {
    for (const auto& [a, b] : {EqualCase{"1.2.3.4", "1.2.3+f4"}, EqualCase{"1.2.3+build.7", "1.2.3"},
                               EqualCase{"1.0.0-007", "1.0.0-7"}, EqualCase{"01.0.0", "1.0.0"},
                               EqualCase{"1.0.0-00000000000000000000000001", "1.0.0-1"},
                               EqualCase{"1.0.0-rc.1+f0", "1.0.0-rc.1"}}) {
        const auto pa = parse(a);
        const auto pb = parse(b);
        // Both must have parsed before the next line dereferences them.
        ASSERT_TRUE(pa && pb) << a << " / " << b;
        EXPECT_EQ(compare(*pa, *pb), std::strong_ordering::equal) << a << " = " << b;
    }
}

TEST(SemverPrerelease, KeepsEveryPiece) {
    // An empty text must give one empty identifier and not an empty list, because compare takes an
    // empty list for a version without a pre-release and would rank "1.0.0-" equal to "1.0.0".
    EXPECT_EQ(ks_semver::parse_prerelease(""), std::vector<std::string>{""});
    EXPECT_EQ(ks_semver::parse_prerelease("rc.1"), (std::vector<std::string>{"rc", "1"}));
    // Two dots separate three pieces, and none is dropped for being empty.
    EXPECT_EQ(ks_semver::parse_prerelease(".."), (std::vector<std::string>{"", "", ""}));
}

}  // namespace semver_test
