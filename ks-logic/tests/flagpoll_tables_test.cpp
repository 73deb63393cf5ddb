// The flag poll's tables and tests: configuration and sweep-group readers, the new-check test of
// swept members, the first non-zero start flag and the key-item poll guard.

#include "ks_logic/checks/flagpoll.hpp"
#include "ks_logic/core/slot_data.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flagpoll_tables_test {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace fp = ks_logic::flagpoll;

// A failed parse is reported with the offending text but does not stop the test: the empty config
// stands in, so the caller's own expectations still run.
fp::FlagPollConfig config(std::string_view text) {
    auto parsed = fp::parse_config(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(fp::FlagPollConfig{});
}

TEST(FlagPollConfigText, LocationFlagKeysAndValues) {
    // Keys may carry a sign but must be whole numbers, so "5x", "" and "-" are dropped. Values
    // keep their low 32 bits: 4294967298 is 2^32 + 2 and reads as 2. Negative, fractional and
    // string values drop the entry.
    auto c = config(R"({"host": "x", "location_flags": {"-5": 7, "+6": 8, "5x": 1, "": 2, "-": 3,
                       "9": 4294967298, "10": -1, "11": 1.5, "12": "3"}})");
    EXPECT_THAT(c.location_flags, UnorderedElementsAre(Pair(-5, 7u), Pair(6, 8u), Pair(9, 2u)));
    EXPECT_TRUE(c.sweep_flags.empty());
}

TEST(FlagPollConfigText, SweepFlagKeysAndMemberArrays) {
    // Sweep keys must fit an unsigned 32-bit number, so -1 and 4294967296 go while 4294967295
    // stays. In an array only integers within the signed 64-bit range survive, in order and with
    // duplicates: key 8 gives 1, -4, 1. A value that is no array drops its key, but an empty array
    // keeps it.
    auto c = config(R"({"sweep_flags": {"-1": [1], "4294967296": [1], "4294967295": [2], "+7": [3],
                       "8": [1, "2", 3.5, -4, 18446744073709551615, [5], 1], "9": 5, "10": []}})");
    EXPECT_THAT(c.sweep_flags, UnorderedElementsAre(Pair(4294967295u, ElementsAre(2)), Pair(7u, ElementsAre(3)),
                                                    Pair(8u, ElementsAre(1, -4, 1)), Pair(10u, ElementsAre())));
}

TEST(FlagPollConfigText, LaterNameForTheSameNumberWinsInByteOrder) {
    // Byte order: "+5" < "05" < "5".
    auto c = config(R"({"location_flags": {"5": 3, "+5": 1, "05": 2}, "sweep_flags": {"5": [3], "+5": [1]}})");
    EXPECT_THAT(c.location_flags, UnorderedElementsAre(Pair(5, 3u)));
    EXPECT_THAT(c.sweep_flags, UnorderedElementsAre(Pair(5u, ElementsAre(3))));
}

TEST(FlagPollConfigText, NotJsonOrWrongShapes) {
    EXPECT_FALSE(fp::parse_config("{not json").has_value());
    // Only text that is not JSON fails the parse; a table of the wrong type, or a root that is no
    // object, reads as empty.
    EXPECT_EQ(config(R"({"location_flags": [1], "sweep_flags": 3})"), fp::FlagPollConfig{});
    EXPECT_EQ(config("[]"), fp::FlagPollConfig{});
}

TEST(SlotDataSweepGroups, LocationKeyedGroupsTakeSignedKeys) {
    auto slot = boost::json::parse(R"({"dungeonSweeps": {"-3": [1, 2], "x": [3], "4": "no"}})");
    // These keys are signed, unlike the sweep flag keys above, so -3 is kept. "x" is no number and
    // "no" is no array, so both entries are skipped.
    EXPECT_THAT(fp::read_location_groups(slot.as_object().if_contains("dungeonSweeps")),
                UnorderedElementsAre(Pair(-3, ElementsAre(1, 2))));
    // if_contains returns null for an absent key, so a slot without the table must read as no
    // groups.
    EXPECT_TRUE(fp::read_location_groups(nullptr).empty());
}

TEST(IsNewCheck, KnownSetAndSortedList) {
    struct Case {
        std::int64_t id;
        std::unordered_set<std::int64_t> known;
        // Kept ascending in each case, as the list is expected to be sorted. An id is new only
        // when it is in this list and not in the known set.
        std::vector<std::int64_t> list;
        bool expected;
    };
    const Case cases[] = {
        {7, {}, {3, 7, 9}, true},
        {7, {7}, {3, 7, 9}, false},
        {7, {}, {}, false},
        {-2, {}, {-5, -2, 4}, true},
        {8, {1}, {3, 7, 9}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(fp::is_new_check(c.id, c.known, c.list), c.expected) << c.id;
}

TEST(FirstNonzeroU32, FirstValueThatIsNotZero) {
    using ks_logic::slot_data::first_nonzero_u32;
    EXPECT_EQ(first_nonzero_u32(std::vector<std::uint32_t>{0, 0, 5, 6}), 5u);
    EXPECT_EQ(first_nonzero_u32(std::vector<std::uint32_t>{0, 0}), std::nullopt);
    EXPECT_EQ(first_nonzero_u32({}), std::nullopt);
}

TEST(KeyItemGuard, GuardedPairsSortedAndTheirText) {
    // The guard is matched by flag, not by location: 5 and 3 share flag 100 and both come out,
    // ordered by location id, while 9 with flag 7 is left alone.
    fp::LocationFlagTable table{{5, 100}, {3, 100}, {9, 7}};
    auto guard = fp::key_item_guard(table, {100});
    EXPECT_EQ(guard, (std::vector<fp::GuardedPair>{{3, 100}, {5, 100}}));
    EXPECT_EQ(fp::key_item_guard_text(guard),
              "key-item poll guard: 2 check(s) suppressed from the flag poll when their flag is set by a receive: "
              "3 (flag 100), 5 (flag 100)");
    // No location uses flag 55, so the guard is empty and there is no line to log.
    EXPECT_EQ(fp::key_item_guard_text(fp::key_item_guard(table, {55})), std::nullopt);
}

TEST(KeyItemGuard, OnlyAFlagTheClientJustSetIsGuarded) {
    std::unordered_map<std::int64_t, std::uint32_t> guard{{5, 100}};
    // Three things must agree: the location is in the guard, the flag is the one paired with it,
    // and that flag is in the set just written by the client.
    EXPECT_TRUE(fp::is_guarded(5, 100, guard, {100}));
    EXPECT_FALSE(fp::is_guarded(5, 100, guard, {}));   // found by the player in the world
    // Flag 101 was just set, but the guard pairs location 5 with 100, so the check still counts.
    EXPECT_FALSE(fp::is_guarded(5, 101, guard, {101}));
    EXPECT_FALSE(fp::is_guarded(5, 100, {}, {100}));
}

}  // namespace flagpoll_tables_test
