// The pure parts of the merchant shelves: hint classification, bell table, slot texts, the FMG
// text cut, shelf plans and the trace filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ks_logic/shops/merchant_bells.hpp"
#include "ks_logic/shops/shop_hints.hpp"
#include "ks_logic/shops/shop_preview.hpp"
#include "ks_logic/shops/shop_sell.hpp"

namespace merchant_shelves_logic_test {

namespace hints = ks_logic::shop_hints;
namespace bells = ks_logic::merchant_bells;
namespace preview = ks_logic::shop_preview;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// --- shop hints -------------------------------------------------------------------------------

TEST(CollectRowMap, EachRowFallsToTheFirstRuleThatMatches) {
    // Flags 1..9 are check flags of locations 10..90; 50 and 51 are release flags (51 set);
    // flags 3 and 7 are set (bought).
    const hints::FlagMap map{{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}, {7, 70}, {9, 20}};
    // Stands in for the game's flags. One function answers for both check flags and release flags.
    const auto set = [](std::uint32_t f) { return f == 3 || f == 7 || f == 51; };
    // The codes are 0 for a location in the own world, 2 for one not scouted and 1 for one that
    // may be hinted.
    const auto classify = [](std::int64_t loc) -> std::uint8_t { return loc == 40 ? 0 : loc == 50 ? 2 : 1; };
    // Each row holds its number, its check flag and its release flag; a release flag of 0 means no
    // wait. The order of the rules shows in row 101: its flag 7 is set, but release flag 50 is
    // not, so it counts as unreleased and not as bought.
    const std::vector<hints::ShelfRow> rows{
        {99, 1, 0},    // outside the span: nothing
        {100, 0, 0},   // vanilla
        {101, 7, 50},  // unreleased even though bought
        {102, 3, 51},  // released, bought
        {103, 8, 0},   // unknown flag
        {104, 4, 0},   // own world
        {105, 5, 0},   // unscouted
        {106, 6, 0},   // already hinted this session
        {107, 2, 0},   // hint 20
        {108, 9, 0},   // same location as the row before: already hinted
        {109, 1, 0},   // hint 10
    };
    // The span includes both ends, and the last argument holds the locations already hinted. Flags
    // 2 and 9 both lead to location 20, so row 107 yields the hint and row 108 counts as already
    // hinted.
    const auto out = hints::collect_row_map(100, 109, rows, map, set, classify, {60});
    EXPECT_THAT(out.hints, ElementsAre(10, 20));
    // The 2 is rows 106 and 108. Six single counts, those two and the two hints make ten, one for
    // each row from 100 to 109; row 99 is counted nowhere.
    EXPECT_EQ(out, (hints::ShelfClassification{{10, 20}, 1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(hints::bracketed({1, 2, 3}), "[1, 2, 3]");
    EXPECT_EQ(hints::bracketed({}), "[]");

    const auto none = hints::collect_row_map(100, 109, rows, {}, set, classify, {});
    EXPECT_THAT(none.hints, IsEmpty());
    // With an empty map, rows 100, 101 and 102 are still settled as vanilla, unreleased and
    // bought, since those rules need no location. The other seven have no known flag.
    EXPECT_EQ(none.unknown_flag, 7u);
}

TEST(CollectRowMap, HintsAreSortedAsSigned64BitIds) {
    const hints::FlagMap map{{1, 3}, {2, -5}, {3, 1}, {4, 2}};
    const std::vector<hints::ShelfRow> rows{{1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}};
    const auto out = hints::collect_row_map(0, 10, rows, map, [](std::uint32_t) { return false; },
                                            [](std::int64_t) -> std::uint8_t { return 1; }, {});
    // The rows give the locations as 3, -5, 1, 2. Compared as unsigned numbers, -5 would come last
    // instead of first.
    EXPECT_THAT(out.hints, ElementsAre(-5, 1, 2, 3));
}

// --- merchant bells ---------------------------------------------------------------------------

TEST(MerchantBells, TheTableHas38SortedRowsAnd36Bells) {
    const auto table = bells::table();
    ASSERT_EQ(table.size(), 38u);
    std::vector<std::uint32_t> flags;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) {
            // The strict comparison demands both rising order and no shared row between
            // neighbours, so a row number belongs to at most one span.
            EXPECT_LT(table[i - 1].last_row, table[i].first_row);
        }
        if (std::find(flags.begin(), flags.end(), table[i].flag) == flags.end()) flags.push_back(table[i].flag);
    }
    // 38 rows with 36 different flags: some merchants have more than one span, such as the pair at
    // 6 and 7.
    EXPECT_EQ(flags.size(), 36u);
    EXPECT_EQ(table[6].flag, table[7].flag);
    EXPECT_EQ(table[6].name, table[7].name);
    EXPECT_EQ(table[14].name, table[15].name);
}

TEST(MerchantBells, ASpanMustLieInsideOneTableRow) {
    struct Case {
        std::int32_t start, end;
        std::optional<std::uint32_t> flag;
    };
    // Both ends are inclusive. 100175 to 100184 and 100185 to 100199 carry the same flag, yet a
    // span across both finds nothing, because it must fit in one table row. One row too many at
    // either end, a span in a gap or a start after its end also finds nothing.
    const std::vector<Case> cases{
        {100175, 100184, 11109744}, {100185, 100199, 11109744}, {100175, 100199, std::nullopt},
        {100000, 100024, 11109718}, {100000, 100025, std::nullopt}, {100025, 100049, std::nullopt},
        {99999, 100010, std::nullopt}, {100010, 100005, std::nullopt}, {102300, 102310, 11109791},
        {102311, 102311, std::nullopt}, {100500, 100500, 11109720},
    };
    for (const auto& c : cases) {
        const auto found = bells::merchant_for_rows(c.start, c.end);
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        // ASSERT leaves the test on a mismatch, so *c.flag below is read only when it holds a
        // value.
        ASSERT_EQ(found.has_value(), c.flag.has_value());
        if (found) {
            EXPECT_EQ(found->first, *c.flag);
        }
    }
}

TEST(MerchantBells, UnstockedBellsAreThoseWithNoActiveRowInAnySpan) {
    const auto all = bells::collect_unstocked({});
    // Counted by bell and not by table row, hence 36 and not 38.
    EXPECT_EQ(all.size(), 36u);
    // One active row in the second span of the two-span merchant stocks it; a row in a gap
    // stocks nothing.
    const auto some = bells::collect_unstocked({100190, 100000, 100030});
    // 100190 and 100000 each stock one bell, 36 - 2 = 34. 100030 lies in a gap and removes none.
    EXPECT_EQ(some.size(), 34u);
    for (const auto& [flag, name] : some) {
        EXPECT_NE(flag, 11109744u);
        EXPECT_NE(flag, 11109718u);
    }
    EXPECT_EQ(bells::delivered_text("X Bell"), "X Bell delivered to the Hollow Sisters");
    EXPECT_EQ(bells::vanilla_stock_text("X Bell"), "X Bell: stock is vanilla because its merchant region is not in this seed");
}

// --- shop preview -----------------------------------------------------------------------------

TEST(SlotTexts, ForeignRegionLockAndSharedRows) {
    // The last argument picks the closing line: 0 Progression, 1 Useful, 2 Filler, 3 Trap. The
    // first text is the slot's name and the second its caption.
    EXPECT_EQ(preview::format_caption("Sword", "Ann", "Game B", 0),
              (preview::SlotTexts{"Sword", "TY: Sword\nFor: Ann (Game B)\nProgression"}));
    EXPECT_EQ(preview::format_caption("X", "P", "G", 1).second, "TY: X\nFor: P (G)\nUseful");
    EXPECT_EQ(preview::format_caption("X", "P", "G", 2).second, "TY: X\nFor: P (G)\nFiller");
    EXPECT_EQ(preview::format_caption("X", "P", "G", 3).second, "TY: X\nFor: P (G)\nTrap");
    EXPECT_EQ(preview::region_unlock_caption("Key of Ash"),
              (preview::SlotTexts{"Key of Ash", "TY: Key of Ash\nREGION UNLOCK\nBuy this to open the region."}));
    // The argument is the number of different names on the slot. It appears only in the caption;
    // the title is the same for any shared slot.
    const auto shared = preview::shop_title(3);
    EXPECT_EQ(shared.first, "Tessary Items");
    EXPECT_THAT(shared.second, ::testing::StartsWith("TY: 3 DIFFERENT items share this shelf slot's name.\n"));
    EXPECT_THAT(shared.second, ::testing::HasSubstr("more Tessary \nchecks"));
    // Names from other players enter without NULs.
    EXPECT_EQ(preview::format_caption(std::string("Ev\0il", 5), std::string("P\0", 2), "G", 2),
              (preview::SlotTexts{"Evil", "TY: Evil\nFor: P (G)\nFiller"}));
    // Repeats count once, so two records with the same name do not make a slot shared.
    EXPECT_EQ(preview::distinct_names({"b", "a", "b", "a"}), 2u);
}

TEST(FmgText, CutsAtTheWidthWithoutSplittingAPairAndPads) {
    // The result always has the full width, with zeros filling the rest. A text that reaches the
    // width, as in the next check, is left without a closing zero.
    EXPECT_EQ(preview::to_fmg_text("ab", 4), (std::u16string{u'a', u'b', 0, 0}));
    EXPECT_EQ(preview::to_fmg_text("abcdef", 4), u"abcd");
    // U+1F600 is two units; cut where its first half would be the last unit taken.
    const std::string smile = "\xF0\x9F\x98\x80";
    EXPECT_EQ(preview::to_fmg_text("abc" + smile, 4), (std::u16string{u'a', u'b', u'c', 0}));
    // Here both halves of the pair fit into units three and four, so the character is kept.
    EXPECT_EQ(preview::to_fmg_text("ab" + smile, 4), (std::u16string{u'a', u'b', 0xD83D, 0xDE00}));
    const std::string long_name(200, 'n');
    EXPECT_EQ(preview::to_fmg_text(long_name, preview::kNameWidth).size(), 96u);
    // 95 letters leave one unit of 96, too few for the pair, so the last unit is padded with 0
    // instead of holding half a character.
    const auto cut = preview::to_fmg_text(std::string(95, 'x') + smile, preview::kNameWidth);
    EXPECT_EQ(cut.size(), 96u);
    EXPECT_EQ(cut[95], 0);
}

TEST(ShelfPlan, GroupsByGoodsRowInOrderOfFirstAppearance) {
    const auto plan = preview::build_shelf_plan({
        {7, "A", "ca"},
        {5, "B", "cb"},
        {7, "A", "ca2"},  // same name: the group's first record
        {5, "C", "cc"},   // two names: the shared texts
        {9, "D", "cd"},
    });
    // Five records become three entries in the order 7, 5, 9; the plan is not sorted by row.
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0], (preview::ShelfPlanEntry{7, "A", "ca"}));
    EXPECT_EQ(plan[1].goods_row, 5u);
    EXPECT_EQ(plan[1].name, "Tessary Items");
    // Row 5 has the names B and C, so the caption is the shared one for a count of 2, and neither
    // "cb" nor "cc" survives.
    EXPECT_EQ(plan[1].caption, preview::shop_title(2).second);
    EXPECT_EQ(plan[2], (preview::ShelfPlanEntry{9, "D", "cd"}));
}

// --- shop sell --------------------------------------------------------------------------------

TEST(ShopSell, NotExemptAndTheTraceFilter) {
    // Only a row found in the set is exempt; an empty set exempts nothing.
    EXPECT_TRUE(ks_logic::shop_sell::not_exempt(5, {}));
    EXPECT_TRUE(ks_logic::shop_sell::not_exempt(5, {6}));
    EXPECT_FALSE(ks_logic::shop_sell::not_exempt(5, {5}));

    using ks_logic::shop_sell::parse_trace_filter;
    // No setting at all still traces the two built-in rows.
    const auto defaults = parse_trace_filter(std::nullopt);
    EXPECT_FALSE(defaults.all);
    EXPECT_THAT(defaults.rows, UnorderedElementsAre(100016u, 100511u));
    EXPECT_TRUE(parse_trace_filter(" ALL ").all);
    // With "all" the row list no longer matters: 5 is traced without being listed.
    EXPECT_TRUE(parse_trace_filter("aLl").traced(5));
    // Listed rows are added to the built-in ones. Spaces and a plus sign are accepted, while "x",
    // the empty entry, -4 and 99999999999, which exceeds 32 bits, are skipped without spoiling the
    // rest.
    const auto some = parse_trace_filter("12, x ,+13,,-4, 99999999999");
    EXPECT_FALSE(some.all);
    EXPECT_THAT(some.rows, UnorderedElementsAre(100016u, 100511u, 12u, 13u));
    EXPECT_FALSE(some.traced(14));
}

}  // namespace merchant_shelves_logic_test
