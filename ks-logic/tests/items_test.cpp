/*
 * Checks the item rules that work on ids and flags: expanding listed honeblades into flags, moving
 * guarded locations onto split flags, and counting smithing stones and fragments from received
 * items. The counting functions find an item's goods id in an ItemMap and its number of copies in
 * ItemCounts. The split and the stone tally change the object passed to them, while the other
 * functions only return a value.
 */
#include "ks_logic/core/items.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace items_test {

using namespace ks_logic::items;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HonebladeTable, RowsKeepTheirInvariants) {
    for (const HonebladeEntry& row : kHoneblades) {
        // The top four bits must be 4. The remaining bits are the row number, so 0x4000230E is row
        // 8974.
        EXPECT_EQ(row.goods_id & 0xF0000000u, 0x40000000u);
        // The split moves a location from the check flag to the one right after it, for example
        // from 65640 to 65641.
        EXPECT_EQ(row.split_flag(), row.check_flag() + 1);
        EXPECT_FALSE(row.display_name.empty());
        EXPECT_TRUE(row.affinity_count == 2 || row.affinity_count == 3);
    }
}

TEST(FlattenListedMembers, Table) {
    struct Case {
        std::vector<std::uint32_t> goods;
        std::vector<std::uint32_t> flags;
    };
    // The expected flags are not in numeric order: 65720 stands before 65700. Sorting the result
    // would break the comparison.
    const Case cases[] = {
        // Table order, not input order; a repeat counts once.
        {{0x4000230E, 0x4000230A, 0x4000230E}, {65610, 65620, 65630, 65720, 65700, 65710}},
        // The bare row number is not the full id.
        {{8974}, {}},
        {{0x4000230B, 0x4000230C, 0x4000230D}, {65640, 65650, 65660, 65670, 65680, 65690}},
        {{0x5000230B, 0x4000230F}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(flatten_listed_members(c.goods), c.flags);
}

TEST(HonebladeCheckSplit, RewritesEveryGuardedLocationAndRepointsEachRowOnce) {
    std::unordered_map<std::int64_t, std::uint32_t> table{{1, 65640}, {2, 65640}, {3, 65650}, {4, 71000}};
    // Locations 1 and 2 both wait on 65640, so both move to 65641 but yield a single repoint.
    // 65650 is a listed honeblade flag but not a check flag, so location 3 stays.
    EXPECT_THAT(honeblade_check_split(table), ElementsAre(HonebladeRepoint{1051360070, 65641}));
    EXPECT_EQ(table, (std::unordered_map<std::int64_t, std::uint32_t>{{1, 65641}, {2, 65641}, {3, 65650}, {4, 71000}}));

    std::unordered_map<std::int64_t, std::uint32_t> two{{1, 65720}, {2, 65610}};
    // ElementsAre also checks the order, which must not depend on how the unordered map is walked.
    EXPECT_THAT(honeblade_check_split(two),
                ElementsAre(HonebladeRepoint{10000420, 65611}, HonebladeRepoint{12020010, 65721}));

    // 65611 is already a split flag, so running the split on a table that was rewritten before
    // changes nothing.
    std::unordered_map<std::int64_t, std::uint32_t> none{{5, 65611}, {6, 1}};
    const auto before = none;
    EXPECT_THAT(honeblade_check_split(none), IsEmpty());
    EXPECT_EQ(none, before);
}

TEST(StoneTally, SlotsByGoodsRow) {
    struct Case {
        std::uint32_t row;
        std::uint8_t slot;
    };
    // Slots follow runs of rows: 10100 to 10107 give row - 10099, so 10103 is slot 4, and 10160 to
    // 10168 give row - 10149, so 10168 is slot 19. Slot 0 means no stone; 10099, 10108, 10159 and
    // 10169 test the edges of the runs.
    for (const Case& c : {Case{10100, 1}, Case{10103, 4}, Case{10107, 8}, Case{10108, 0}, Case{10140, 9},
                          Case{10160, 11}, Case{10168, 19}, Case{10169, 0}, Case{10200, 20}, Case{10099, 0},
                          Case{10159, 0}, Case{0, 0}}) {
        EXPECT_EQ(stone_slot(c.row), c.slot) << c.row;
    }
}

TEST(StoneTally, AddsMappedGoodsCopiesAndSaturates) {
    const ItemMap map{{1, 0x40000000 + 10103}, {2, 0x00000000 + 10103}, {3, 0x40000000 + 10108},
                      {4, 0x40000000 + 10200}, {5, 0x40000000 + 10169}};
    struct Case {
        std::int64_t item;
        ItemCounts counts;
        std::uint8_t slot;  // 0: nothing added
        std::uint32_t added;
    };
    // A missing, zero or negative count still adds one copy, since the item itself was received. A
    // count of 2^40 does not fit 32 bits and is held at the maximum.
    const Case cases[] = {
        {1, {{1, 3}}, 4, 3},
        {1, {}, 4, 1},
        {1, {{1, 0}}, 4, 1},
        {1, {{1, -4}}, 4, 1},
        {2, {{2, 3}}, 0, 0},  // a weapon whose row happens to be a stone's
        {3, {}, 0, 0},
        {5, {}, 0, 0},
        {99, {}, 0, 0},  // not in the item map
        {4, {{4, std::int64_t{1} << 40}}, 20, std::numeric_limits<std::uint32_t>::max()},
    };
    for (const Case& c : cases) {
        StoneTally tally;
        tally_smithing_stones(tally, c.item, map, c.counts);
        StoneTally want;
        if (c.slot != 0) want.slots[c.slot] = c.added;
        // Whole tallies are compared, so a stray addition to another slot fails as well.
        EXPECT_EQ(tally, want) << "item " << c.item;
    }

    StoneTally full;
    full.slots[4] = std::numeric_limits<std::uint32_t>::max() - 1;
    // The sum is held at the maximum too: max - 1 + 3 would otherwise wrap round to 1.
    tally_smithing_stones(full, 1, map, {{1, 3}});
    EXPECT_EQ(full.slots[4], std::numeric_limits<std::uint32_t>::max());
}

TEST(LothewoodFragments, CountsCopiesOfRow2010000InAnyCategory) {
    // The same row under three different top digits; all three count, unlike the stone tally,
    // which wants 0x4 there. Item 3 is the neighbouring row and counts nothing.
    const ItemMap map{{1, 0x40000000 + 2010000}, {2, 0x10000000 + 2010000}, {3, 0x40000000 + 2010001},
                      {4, 2010000}};
    struct Case {
        std::int64_t item;
        ItemCounts counts;
        std::int32_t fragments;
    };
    // Missing and zero counts again mean one copy, but the ceiling is that of a signed 32-bit
    // number.
    const Case cases[] = {
        {1, {{1, 4}}, 4},
        {1, {{1, 0}}, 1},
        {1, {}, 1},
        {2, {{2, 2}}, 2},
        {4, {}, 1},
        {3, {{3, 5}}, 0},
        {9, {}, 0},
        {1, {{1, std::int64_t{1} << 40}}, std::numeric_limits<std::int32_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(lothewood_fragment_count(c.item, map, c.counts), c.fragments) << c.item;
}

}  // namespace items_test
