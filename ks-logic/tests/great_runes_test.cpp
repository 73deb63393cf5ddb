/*
 * Checks that a rune is found from either of its two goods rows, that ids compare equal through
 * that pairing, that names match exactly, and that the possession text lists the flags still tied
 * to locations. The calls take plain values and read constant tables, so the tests share no state
 * and can run in any order.
 */
#include "ks_logic/delivery/great_runes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace great_runes_test {

namespace gr = ks_logic::great_runes;

TEST(GreatRuneTable, EitherVariantFindsItsRow) {
    const auto row = gr::lookup(8150);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->canonical, 193u);
    EXPECT_EQ(row->boss_flag, 9104);
    EXPECT_EQ(row->restore_flag, 34140700u);
    EXPECT_EQ(gr::lookup(193), row);
    // 190 and 197 lie just outside the first variants, 8147 and 8154 just outside the second ones.
    // 0x400000BF is 191 with a high bit added, so the lookup wants a bare row number.
    for (std::uint32_t outside : {0u, 190u, 197u, 8147u, 8154u, 0x400000BFu}) {
        EXPECT_FALSE(gr::lookup(outside).has_value()) << outside;
    }
    for (const auto& r : gr::kGreatRuneTable) EXPECT_EQ(gr::lookup(r.second_variant()), r);
}

TEST(GreatRuneTable, SameGoodsAcceptsOnlyARuneAndItsOwnOtherVariant) {
    struct Case {
        std::uint32_t a, b;
        bool same;
    };
    // The variants are 7957 apart: 191 + 7957 = 8148. The distance alone is not enough: 8148 is
    // already a second variant, so 8148 + 7957 is no match. 500 is no rune, but an id equals
    // itself.
    for (const Case& c : {Case{191, 8148, true}, Case{8148, 191, true}, Case{8153, 8153, true}, Case{500, 500, true},
                          Case{191, 192, false}, Case{8148, 8149, false}, Case{191, 8149, false},
                          Case{8148, 8148 + 7957, false}}) {
        EXPECT_EQ(gr::same_goods(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(GreatRuneNames, MatchByteForByte) {
    EXPECT_EQ(gr::name_of(gr::kGreatRuneNames[0].name), 171u);
    EXPECT_EQ(gr::name_of(gr::kGreatRuneNames[6].name), 177u);
    const std::string upper = [] {
        std::string s(gr::kGreatRuneNames[2].name);
        // The cast to unsigned char matters because toupper is undefined for negative char values.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    EXPECT_FALSE(gr::name_of(upper).has_value());
    EXPECT_FALSE(gr::name_of(std::string(gr::kGreatRuneNames[2].name) + " ").has_value());
    EXPECT_FALSE(gr::name_of("").has_value());
}

TEST(PossessionMode, SaysWhichFlagsWaitForTheirLocations) {
    EXPECT_EQ(gr::possession_mode({}),
              "great-rune possession: 0/7 flag(s) still carry a location in this seed -> unconditional");
    // Each flag maps to its locations, which are joined by a slash inside the brackets.
    EXPECT_EQ(gr::possession_mode({{171, {4, 9}}, {176, {12}}}),
              "great-rune possession: 2/7 flag(s) still carry a location in this seed -> conservative mode for "
              "those: 171 (4/9), 176 (12)");
}

}  // namespace great_runes_test
