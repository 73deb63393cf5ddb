// Readers of numeric-keyed objects, integer lists, three-integer rows, lock-hint placements, the
// goal region and the regions that still hold outstanding locations.

#include "ks_logic/core/slot_data.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace ks_logic::slot_data {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using test::json;

constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

// slot[key]'s lot-slot lists, read whole.
std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> lot_lists(const boost::json::value& slot,
                                                                       std::string_view key) {
    // The reader takes a bounded number of members a call and returns true once it is done. With
    // the largest possible count the first call has to finish, which the check confirms.
    LotSlotListsRead read;
    EXPECT_TRUE(read_lot_slot_lists(slot, key, read, std::numeric_limits<std::size_t>::max()));
    return std::move(read.out);
}

// Which keys each decimal key form accepts, seen through a reader of each form.
TEST(DecimalKeys, SignedAndUnsignedFormsAcceptTheirOwnKeys) {
    struct Case {
        const char* key;
        std::optional<std::int64_t> as_i64;
        std::optional<std::uint32_t> as_u32;
    };
    // The two columns differ where the sign or the range does. "-0" is the number zero, yet the
    // unsigned form refuses its minus sign. One sign at most may lead, leading zeros are allowed,
    // and the digits must be ASCII, with no space on either side.
    const Case cases[] = {
        {"12", 12, 12u},
        {"+12", 12, 12u},
        {"0007", 7, 7u},
        {"-3", -3, std::nullopt},
        {"-0", 0, std::nullopt},
        {"4294967295", 4294967295, 4294967295u},
        {"4294967296", 4294967296, std::nullopt},
        {"9223372036854775807", kI64Max, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"-9223372036854775808", kI64Min, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"0x1", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        boost::json::object obj;
        // The value 1 is acceptable to the reader, so an empty map can only mean that the key was
        // refused.
        obj[c.key] = 1;
        const boost::json::value v(obj);
        const auto i64 = slot_object_to_map(&v);
        if (c.as_i64) {
            EXPECT_THAT(i64, ElementsAre(Pair(*c.as_i64, 1u)));
        } else {
            EXPECT_THAT(i64, IsEmpty());
        }
        boost::json::object slot;
        slot["lots"] = boost::json::object{{c.key, boost::json::array{1}}};
        const auto u32 = lot_lists(boost::json::value(slot), "lots");
        if (c.as_u32) {
            EXPECT_THAT(u32, ElementsAre(Pair(*c.as_u32, ElementsAre(1))));
        } else {
            EXPECT_THAT(u32, IsEmpty());
        }
    }
}

TEST(NumericKeyedObjects, ValuesEachReaderAccepts) {
    const auto v = json(R"({"1":7,"2":-1,"3":2.5,"4":"9","5":4294967297,"6":18446744073709551615,
                            "7":9223372036854775807,"8":null,"9":[1]})");
    // The unsigned map takes non-negative integers and keeps the low 32 bits: 4294967297 is 2^32 +
    // 1 and becomes 1, and 18446744073709551615 becomes 0xFFFFFFFF. The signed map below keeps -1
    // and the full 64 bits, but refuses key 6, whose value is past the signed range.
    EXPECT_THAT(slot_object_to_map(&v),
                UnorderedElementsAre(Pair(1, 7u), Pair(5, 1u), Pair(6, 0xFFFFFFFFu), Pair(7, 0xFFFFFFFFu)));
    EXPECT_THAT(slot_object_to_map_int(&v), UnorderedElementsAre(Pair(1, 7), Pair(2, -1), Pair(5, 4294967297),
                                                                 Pair(7, kI64Max)));
}

TEST(NumericKeyedObjects, SameNumberTwiceTheLaterKeyInByteOrderWins) {
    // "+" (0x2B) sorts before the digits, so "+12" is read first and "12" then replaces 9 with 7.
    // In the next case the order is "+12", "012", "12", and the 2 of the last one stays.
    const auto v = json(R"({"12":7,"+12":9})");
    EXPECT_THAT(slot_object_to_map(&v), ElementsAre(Pair(12, 7u)));
    const auto w = json(R"({"012":1,"12":2,"+12":3})");
    EXPECT_THAT(slot_object_to_map_int(&w), ElementsAre(Pair(12, 2)));
    // A value that is refused does not displace the one already read.
    const auto x = json(R"({"+12":9,"12":-1})");
    EXPECT_THAT(slot_object_to_map(&x), ElementsAre(Pair(12, 9u)));
    // The winner does not depend on where the keys stand in the document.
    struct Case {
        const char* text;
        std::uint32_t want;
    };
    // "-" (0x2D) lies between "+" and "0", so the zeros are read as "+0", "-0", "0", "00"; a
    // longer key follows its own prefix. "0012" comes before "012" because its second byte is
    // smaller.
    for (const Case& c : {Case{R"({"+12":1,"012":2,"12":3})", 3u}, Case{R"({"12":3,"012":2,"+12":1})", 3u},
                          Case{R"({"0012":1,"012":2,"+12":3})", 2u}, Case{R"({"012":2,"+12":3,"0012":1})", 2u},
                          Case{R"({"-0":4,"0":5})", 5u}, Case{R"({"0":5,"-0":4,"+0":6})", 5u},
                          Case{R"({"+0":6,"-0":4})", 4u}, Case{R"({"00":1,"+0":6,"-0":4})", 1u}}) {
        SCOPED_TRACE(c.text);
        const auto doc = json(c.text);
        const auto got = slot_object_to_map(&doc);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->second, c.want);
    }
    const auto neg = json(R"({"-07":1,"-7":2,"7":3})");
    EXPECT_THAT(slot_object_to_map_int(&neg), UnorderedElementsAre(Pair(-7, 2), Pair(7, 3)));
}

TEST(NumericKeyedObjects, AbsentOrNotAnObjectIsEmpty) {
    const auto arr = json("[1,2]");
    EXPECT_THAT(slot_object_to_map(nullptr), IsEmpty());
    EXPECT_THAT(slot_object_to_map(&arr), IsEmpty());
    EXPECT_THAT(slot_object_to_map_int(&arr), IsEmpty());
    EXPECT_THAT(lot_lists(json("[]"), "lots"), IsEmpty());
    EXPECT_THAT(lot_lists(json(R"({"lots":[1]})"), "lots"), IsEmpty());
}

// Read a few members a call, the object gives what one whole read gives, also where the forms of
// one number fall into different calls.
TEST(NumericKeyedObjects, ASlicedReadMatchesTheWholeRead) {
    for (const char* text : {R"({"+12":1,"5":4,"012":2,"x":9,"12":3,"7":-1,"0012":8,"-0":4,"0":5,"+0":6})",
                             R"({"0012":1,"012":2,"+12":3,"1":1,"2":2,"3":3})", R"({})"}) {
        const auto doc = json(text);
        for (std::size_t count : {1u, 2u, 3u, 100u}) {
            SCOPED_TRACE(testing::Message() << text << " in calls of " << count);
            SlicedObjectRead read;
            int calls = 0;
            while (!slot_object_to_map_slice(&doc, read, count)) ++calls;
            EXPECT_EQ(read.out, slot_object_to_map(&doc));
            // The counter holds the calls that did not finish. Ten members in calls of three allow
            // at most three of those, as 4 * 3 = 12 is over ten. For the empty object the first
            // call must already finish.
            EXPECT_LE(static_cast<std::size_t>(calls) * count, doc.as_object().size());
        }
    }
    SlicedObjectRead none;
    EXPECT_TRUE(slot_object_to_map_slice(nullptr, none, 4));
    const auto arr = json("[1,2]");
    EXPECT_TRUE(slot_object_to_map_slice(&arr, none, 1));
    EXPECT_THAT(none.out, IsEmpty());
}

TEST(LotSlotLists, IntegerElementsAsLowEightBits) {
    // 257 keeps its low eight bits, 1, and -1 becomes 255. Key 12 loses its only element and gets
    // no entry, just like the empty list of 11; 13 holds no list, and "-3" is no unsigned key.
    const auto slot = json(R"({"lots":{"10":[1,2,2.5,"x",257,-1],"11":[],"12":[0.5],"13":3,"-3":[1]}})");
    EXPECT_THAT(lot_lists(slot, "lots"), UnorderedElementsAre(Pair(10u, ElementsAre(1, 2, 1, 255))));
}

TEST(IntegerArrays, CollectorsKeepTheirRange) {
    const auto v = json(R"([1,-2,2.0,"3",2147483647,2147483648,-2147483648,-2147483649,
                            9223372036854775807,9223372036854775808,null,[4]])");
    // The first collector keeps the integers that fit signed 64 bits. The second drops what does
    // not fit 32 bits and does not wrap it. The third reduces each integer to eight bits, -2 to
    // 254 and 2147483648 to 0, and takes 9223372036854775808 as well, so it gives eight values
    // against seven.
    EXPECT_THAT(collect_json_ints(&v), ElementsAre(1, -2, 2147483647, 2147483648, -2147483648LL, -2147483649LL, kI64Max));
    EXPECT_THAT(collect_i32_array(&v), ElementsAre(1, -2, 2147483647, std::numeric_limits<std::int32_t>::min()));
    EXPECT_THAT(collect_slot_numbers(&v), ElementsAre(1, 254, 255, 0, 0, 255, 255, 0));
    const auto obj = json(R"({"a":1})");
    EXPECT_THAT(collect_json_ints(&obj), IsEmpty());
    EXPECT_THAT(collect_i32_array(nullptr), IsEmpty());
}

TEST(MapHelpers, PairsValuesAndKeys) {
    // Here the keys are narrowed: 4294967298 is 2^32 + 2 and becomes 2. pairs_from_int_map leaves
    // the key -1 signed and narrows the value, 4294967301 to 5.
    EXPECT_THAT(pairs_from_u32_map({{-1, 5u}, {4294967298, 6u}}),
                UnorderedElementsAre(Pair(0xFFFFFFFFu, 5u), Pair(2u, 6u)));
    EXPECT_THAT(pairs_from_int_map({{-1, -1}, {3, 4294967301}}),
                UnorderedElementsAre(Pair(-1, 0xFFFFFFFFu), Pair(3, 5u)));
    const std::unordered_map<std::int64_t, std::uint32_t> m = {{1, 10u}, {2, 20u}};
    EXPECT_THAT(map_values_u32(m), UnorderedElementsAre(10u, 20u));
}

// ---------------------------------------------------------------------------------------------

TEST(U32Triples, RowsOfThreeSignedIntegersAsLowBits) {
    // A row is taken whole or not at all: a wrong length, a fraction or a number past the signed
    // 64-bit range drops it. The row with -1 and 4294967297 shows the low 32 bits, 4294967295 and
    // 1.
    const auto v = json(R"([[1,2,3],[4,5],[6,7.5,8],[-1,0,4294967297],[1,2,9223372036854775808],"x",[1,2,3,4]])");
    EXPECT_THAT(parse_u32_triples(&v), ElementsAre(U32Triple{1, 2, 3}, U32Triple{4294967295u, 0, 1}));
    const auto obj = json(R"({"a":[1,2,3]})");
    EXPECT_THAT(parse_u32_triples(&obj), IsEmpty());
    EXPECT_THAT(parse_u32_triples(nullptr), IsEmpty());
}

TEST(LockHintPlacements, PlayerAndLocationMustBePositive) {
    // Player 4294967296 is refused and not narrowed; its low 32 bits would be 0. A location may go
    // up to the signed 64-bit maximum. Members other than player and location are ignored. The
    // expected values list the location first.
    const auto v = json(R"({
        "Fenmarch Key": {"player": 2, "location": 77},
        "Zero Player": {"player": 0, "location": 5},
        "Negative Location": {"player": 3, "location": -5},
        "Big Player": {"player": 4294967296, "location": 5},
        "Max": {"player": 4294967295, "location": 9223372036854775807},
        "Too Far": {"player": 1, "location": 9223372036854775808},
        "Float": {"player": 1.0, "location": 5},
        "Extra": {"player": 1, "location": 6, "note": "kept"},
        "Not An Object": 5
    })");
    EXPECT_THAT(parse_lock_hint_placements(&v),
                UnorderedElementsAre(Pair("Fenmarch Key", LockHintPlacement{77, 2}),
                                     Pair("Max", LockHintPlacement{kI64Max, 4294967295u}),
                                     Pair("Extra", LockHintPlacement{6, 1})));
    const auto arr = json("[]");
    EXPECT_THAT(parse_lock_hint_placements(&arr), IsEmpty());
}

TEST(GoalRegionLock, OneRegionWithACoarseKeyHoldsEveryGoal) {
    RegionTables regions;
    regions.location_regions = {{1, "Fenmarch"}, {2, "Fenmarch"}, {3, "Sallowmere"}, {4, ""}};
    regions.coarse_keys = {{"Fenmarch", "fenmarch_lock"}};
    struct Case {
        std::vector<std::int64_t> goals;
        std::optional<std::string> lock;
    };
    // A lock comes back only when all goals share one named region that has a coarse key; a single
    // goal outside it gives none, and so does an empty list.
    const Case cases[] = {
        {{1, 2}, "fenmarch_lock"},
        {{1}, "fenmarch_lock"},
        {{1, 3}, std::nullopt},   // two regions
        {{1, 99}, std::nullopt},  // a goal without a region
        {{4}, std::nullopt},      // an empty region name
        {{3}, std::nullopt},      // region without a coarse key
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.goals));
        EXPECT_EQ(goal_region_lock(regions, c.goals), c.lock);
    }
    EXPECT_EQ(goal_region_lock(RegionTables{}, std::vector<std::int64_t>{1}), std::nullopt);
}

TEST(OutstandingRegions, RegionsWithALocationInNeitherDoneSetSorted) {
    const std::unordered_map<std::int64_t, std::string> regions = {
        {1, "Sallowmere"}, {2, "Sallowmere"}, {3, "Fenmarch"},      {4, "Ashfold"}, {5, "Ashfold"},
        {6, "Hearthall Hold"}, {7, "Goal Region"}, {8, "Fenmarch"},
    };
    const LocationSet counted = {1, 2, 3, 4, 5, 6, 7, 8, 99};
    const LocationSet done1 = {4, 3};
    const LocationSet done2 = {5};
    // Ashfold is finished by the two sets together, 4 in one and 5 in the other. Fenmarch stays
    // because of location 8, though 3 is done. The goal region is left out by name, Hearthall Hold
    // does not appear although 6 is in neither set, and 99 has no region to report.
    EXPECT_THAT(outstanding_regions(counted, regions, std::string("Goal Region"), done1, done2),
                ElementsAre("Fenmarch", "Sallowmere"));
    EXPECT_THAT(outstanding_regions(counted, regions, std::nullopt, {}, {}),
                ElementsAre("Ashfold", "Fenmarch", "Goal Region", "Sallowmere"));
    EXPECT_THAT(outstanding_regions({}, regions, std::nullopt, {}, {}), IsEmpty());
}

TEST(OutstandingRegions, OneRegionTest) {
    const std::vector<std::int64_t> list = {1, 2};
    EXPECT_TRUE(region_has_outstanding(list, {}, {}));
    EXPECT_TRUE(region_has_outstanding(list, {1}, {}));
    // The two sets count together: neither covers the list alone, but both do. An empty list has
    // nothing outstanding.
    EXPECT_FALSE(region_has_outstanding(list, {1}, {2}));
    EXPECT_FALSE(region_has_outstanding({}, {}, {}));
}

}  // namespace
}  // namespace ks_logic::slot_data
