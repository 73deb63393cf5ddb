// The check-lots table parser, check-lot scoping, progressive grants, map progression targets,
// boss locks, region attunement and the shop and roll tables of the seed.

#include "ks_logic/checks/check_lots.hpp"
#include "ks_logic/core/mfg_targets.hpp"
#include "ks_logic/core/slot_data.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace seed_tables_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ks_logic::test::json;
namespace cl = ks_logic::check_lots;
namespace sd = ks_logic::slot_data;
namespace mt = ks_logic::mfg_targets;

// A reader the application runs a share at a time, run until its read is whole, `count` members a
// call; the table it read.
template <class Read>
auto read_in_shares(const boost::json::value& slot, bool (*slice)(const boost::json::value&, Read&, std::size_t),
                    std::size_t count = std::numeric_limits<std::size_t>::max()) {
    // The state in `read` carries the position and the rows gathered so far from one call to the
    // next, so a single object must serve the whole loop. The reader returns true once the read is
    // finished; `out` is moved out only then. With the default count, the largest size_t, no table
    // outgrows one share.
    Read read;
    while (!slice(slot, read, count)) {}
    return std::move(read.out);
}
auto lot_slot_lists(const boost::json::value& slot, std::string_view key,
                    std::size_t count = std::numeric_limits<std::size_t>::max()) {
    // A separate loop because this reader also takes the member's key, so its signature does not
    // fit the function pointer of read_in_shares.
    sd::LotSlotListsRead read;
    while (!sd::read_lot_slot_lists(slot, key, read, count)) {}
    return std::move(read.out);
}
// The progression surface read `count` elements a call; nothing when the slot has no list.
std::optional<std::unordered_set<std::int64_t>> progression_surface(const boost::json::value& slot,
                                                                    std::size_t count = 1000) {
    // An empty optional means there is no list, while an empty list has size 0: the loop below is
    // then skipped and an empty set comes back, so callers can tell the two apart.
    const auto size = sd::progression_surface_size(slot);
    if (!size) return std::nullopt;
    std::unordered_set<std::int64_t> out;
    for (std::size_t first = 0; first < *size; first += count) {
        // Ranges are half open and add to the same set. The min cuts the last one to the list's
        // end: 7 elements at 5 a call are read as [0, 5) and [5, 7).
        sd::read_progression_surface_range(slot, out, first, std::min(*size, first + count));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Check-lots table file

TEST(CheckLotsTableFile, ReadsEverySectionAndSkipsWhatItCannotRead) {
    // Keys must be plain decimal numbers that fit 32 bits; a leading plus is accepted, while a
    // minus, an exponent, hex, an empty key and 4294967296 are not. An entry also needs a nonzero
    // lot and at least one usable slot, which is why "7", "8" and "9" vanish.
    const std::string text = R"({
        "map": {"+123": {"lot": 5, "slots": [0, 1, 9, 8, 8]}, "-1": {"lot": 6, "slots": [1]},
                "1e3": {"lot": 6, "slots": [1]}, "0x10": {"lot": 6, "slots": [1]}, "": {"lot": 6, "slots": [1]},
                "4294967296": {"lot": 6, "slots": [1]}, "7": {"lot": 0, "slots": [1]}, "8": {"lot": 5, "slots": []},
                "9": [1, 2]},
        "enemy": {"20": {"lot": 4294967295, "slots": [2]}},
        "map_v2": {"30": [{"lot": 31, "slots": [1]}, {"lot": 0, "slots": [1]}, {"lot": 32, "slots": [2, 3]}],
                   "40": [{"lot": 0, "slots": [1]}, {"lot": 9, "slots": []}], "41": {"lot": 1, "slots": [1]}},
        "items": {"50": [500, 0, -3, 1.5, "x", 600], "51": [0], "52": 7},
        "placeholder_goods": -1
    })";
    // Three NUL bytes follow the JSON here, and the parser has to accept such padding after the
    // closing brace.
    const auto read = cl::parse_table(text + std::string(3, '\0'));
    ASSERT_TRUE(read) << read.error();
    const auto& table = *read;
    // Slots 0 and 9 are dropped one by one without losing the entry, and the repeated 8 stays: [0,
    // 1, 9, 8, 8] becomes {1, 8, 8}.
    EXPECT_THAT(table.map, UnorderedElementsAre(Pair(123u, cl::CheckLotsTableEntry{5, {1, 8, 8}})));
    EXPECT_THAT(table.enemy, UnorderedElementsAre(Pair(20u, cl::CheckLotsTableEntry{4294967295u, {2}})));
    // In the v2 section a flag holds a list of entries, filtered singly: the one with lot 0 goes
    // and lots 31 and 32 stay in order. Flag 40 is left with no entry and disappears, and 41 is
    // refused for holding an object instead of a list.
    EXPECT_THAT(table.map_v2, UnorderedElementsAre(Pair(30u, ElementsAre(cl::CheckLotsTableEntry{31, {1}},
                                                                          cl::CheckLotsTableEntry{32, {2, 3}}))));
    // The text has no such section; a missing section reads as empty and does not fail the parse.
    EXPECT_THAT(table.enemy_v2, IsEmpty());
    // Zero, negative, fractional and non-number items are skipped. A flag with nothing left, such
    // as 51 with [0], gets no row.
    EXPECT_THAT(table.items, UnorderedElementsAre(Pair(50u, ElementsAre(500u, 600u))));
    // Unlike the item numbers, where -3 is dropped, a negative placeholder is wrapped to 32 bits:
    // -1 becomes 4294967295.
    EXPECT_EQ(table.placeholder_goods, 4294967295u);
}

// A text that is no JSON object cannot be the table and says why; an object whose members cannot
// be read is the empty table.
TEST(CheckLotsTableFile, UnusableTextSaysWhyAndUnreadableMembersAreLeftOut) {
    // Each text is paired with the start of its expected message. Text made of NUL bytes alone
    // counts as no JSON, just like the empty string, so tolerating the padding must not turn a
    // blank file into an empty table.
    const std::pair<std::string, std::string> refused[] = {
        {"not json", "not JSON: "},
        {R"({"map": {"1": {"lot": 5,)", "not JSON: "},
        {"", "not JSON: "},
        {std::string(4, '\0'), "not JSON: "},
        {"[1, 2]", "not a JSON object"},
    };
    for (const auto& [text, why] : refused) {
        SCOPED_TRACE(text);
        const auto read = cl::parse_table(text);
        // This has to be an ASSERT: the next line reads the error, which exists only when the
        // parse was refused.
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(why)) << read.error();
    }
    // Valid JSON objects with members of the wrong type: a fractional placeholder, an array for a
    // section and a string for an item list. Each leaves its field at the default.
    for (const std::string text : {R"({"placeholder_goods": 1.5})", R"({"map": [], "items": {"1": "x"}})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cl::parse_table(text), cl::CheckLotsTable{});
    }
}

// ---------------------------------------------------------------------------------------------
// Check-lot scoping

cl::CheckLotsTable scoping_table() {
    // Keys are check flags and each entry is {lot, slots}. Which flags belong to "this seed" is
    // decided by the caller's list of 10, 11 and 12, not by the table.
    cl::CheckLotsTable t;
    t.map[10] = {100, {1}};     // this seed
    t.map[20] = {200, {1}};     // another seed
    t.enemy[21] = {300, {2}};   // another seed, enemy section
    t.enemy[22] = {400, {1}};   // another seed ...
    t.map[11] = {400, {1}};     // ... and this seed: kept
    // One v2 flag may claim several lots; here 12 claims both 500 and 501.
    t.map_v2[12] = {{500, {1}}, {501, {2}}};
    t.map_v2[23] = {{600, {1}}};
    return t;
}

// Gathered a few entries a call, the seed's check flags are the map's values in its order, then
// the pseudo-locations' flags the values do not hold yet.
TEST(CheckLotScoping, SeedFlagsAddTheBossPseudoLocationsOnce) {
    // Location 7770001 stands for flag 171 and 7770003 for 173, apart from the values 5 and 6
    // stored for them. As 171 is already a value of location 1, only 173 remains to be added.
    const std::unordered_map<std::int64_t, std::uint32_t> map{{1, 171}, {7770001, 5}, {7770003, 6}};
    for (const std::size_t count : {1u, 2u, 3u, 100u}) {
        SCOPED_TRACE(count);
        // The 99 stands for flags gathered earlier: the function must append to the vector and
        // leave its contents alone.
        std::vector<std::uint32_t> flags{99};
        auto next = map.begin();
        // Starts at 1 because the call that returns true ends the loop without being counted.
        std::size_t calls = 1;
        while (!sd::seed_check_flags(map, next, count, flags)) ++calls;
        // The number of entries divided by the share, rounded up: 3 entries at 2 a call take (3 +
        // 2 - 1) / 2 = 2 calls. The call that takes the last entry must therefore also add the
        // pseudo-locations and report the end, with no extra call.
        EXPECT_EQ(calls, (map.size() + count - 1) / count);
        // The 99, three map values and 173. An ASSERT, since the indexing below would run past a
        // shorter vector.
        ASSERT_EQ(flags.size(), 5u);
        EXPECT_EQ(flags[0], 99u);
        std::vector<std::uint32_t> values;
        // The iteration order of an unordered_map is unspecified but stays the same while the map
        // is unchanged, so this second walk yields the order the function saw.
        for (const auto& [location, flag] : map) values.push_back(flag);
        EXPECT_EQ(std::vector<std::uint32_t>(flags.begin() + 1, flags.begin() + 4), values);
        EXPECT_EQ(flags[4], 173u);
    }
    // With no locations there are no pseudo-locations either, so nothing is appended and the first
    // call already reports the end.
    const std::unordered_map<std::int64_t, std::uint32_t> empty;
    std::vector<std::uint32_t> none;
    auto next = empty.begin();
    EXPECT_TRUE(sd::seed_check_flags(empty, next, 1, none));
    EXPECT_THAT(none, IsEmpty());
}

TEST(CheckLotScoping, DropsKnownLotsOfOtherSeedsAndKeepsTheRest) {
    // The flags of this seed. A lot is dropped when the table knows it but lists it under none of
    // these flags.
    const std::vector<std::uint32_t> flags{10, 11, 12};
    // Lots 100 and 500 belong to flags 10 and 12. Lots 200, 300 and 600 are known under foreign
    // flags alone, and 999 is not in the table at all, so nothing speaks against keeping it.
    sd::CheckLotTable map{{100, {1}}, {200, {1}}, {300, {3}}, {500, {1}}, {600, {1}}, {999, {4}}};
    // Ownership is pooled over the sections: 400 stays here because flag 11 claims it in the map
    // section, and 300 is dropped from the map lots above although the table has it as an enemy
    // lot.
    sd::CheckLotTable enemy{{400, {1}}, {300, {2}}, {888, {1}}};
    const auto scoped = sd::scope_lots_to_seed(scoping_table(), flags, map, enemy);
    EXPECT_THAT(scoped.map, UnorderedElementsAre(Pair(100u, ElementsAre(1)), Pair(500u, ElementsAre(1)),
                                                 Pair(999u, ElementsAre(4))));
    EXPECT_THAT(scoped.enemy, UnorderedElementsAre(Pair(400u, ElementsAre(1)), Pair(888u, ElementsAre(1))));
    EXPECT_EQ(scoped.removed, 4u);  // 200, 300 (map), 600; 300 (enemy)
}

TEST(CheckLotScoping, OnlyV2SectionsDoNotEnableScoping) {
    // Lot 100 belongs to flag 1, which the seed lacks, so scoping would drop it. With the map and
    // enemy sections both empty the lots must come back untouched, with a removed count of 0.
    cl::CheckLotsTable t;
    t.map_v2[1] = {{100, {1}}};
    const sd::CheckLotTable map{{100, {1}}, {7, {2}}};
    const auto scoped = sd::scope_lots_to_seed(t, std::vector<std::uint32_t>{99}, map, {});
    EXPECT_EQ(scoped.map, map);
    EXPECT_EQ(scoped.removed, 0u);
}

TEST(CheckLotScoping, StaticLotsPreferV2AndLaterFlagsWin) {
    cl::CheckLotsTable t;
    // For flag 1 the v2 list replaces the older map entry, so lot 12 never shows up. Flags 2 and 3
    // have no v2 list and fall back to the plain sections.
    t.map_v2[1] = {{10, {1}}, {11, {2}}};
    t.map[1] = {12, {3}};
    t.map[2] = {13, {4}};
    t.enemy[2] = {20, {5}};
    // Flag 3 names lot 10 again, after flag 1 gave it slot 1; its slots replace the earlier ones
    // instead of joining them, which leaves {7}.
    t.map[3] = {10, {7}};
    const auto lots = sd::static_lots_for_flags(t, std::vector<std::uint32_t>{1, 2, 3});
    EXPECT_THAT(lots.map, UnorderedElementsAre(Pair(10u, ElementsAre(7)), Pair(11u, ElementsAre(2)),
                                               Pair(13u, ElementsAre(4))));
    EXPECT_THAT(lots.enemy, UnorderedElementsAre(Pair(20u, ElementsAre(5))));
}

// The table goes from flag to items and the result from item to flags. Item 500 is listed under 10
// and 20, so it collects both, and the second 10 in the input adds nothing.
TEST(CheckLotScoping, StaticItemFlagsCollectEachFlagOnce) {
    cl::CheckLotsTable t;
    t.items[10] = {500, 600};
    t.items[20] = {500};
    EXPECT_THAT(sd::static_item_flags_for_flags(t, std::vector<std::uint32_t>{10, 20, 10}),
                UnorderedElementsAre(Pair(500u, ElementsAre(10u, 20u)), Pair(600u, ElementsAre(10u))));
    EXPECT_THAT(sd::static_item_flags_for_flags(t, std::vector<std::uint32_t>{}), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Progressive grants

TEST(ProgressiveGrants, ReadsTiersAsTheSeedGivesThem) {
    // The rows cover which tiers survive: a "noop" tier is kept though empty, because it holds a
    // place in the sequence, while {} is dropped. A present goodsList overrides goods even when
    // empty, so "Empty list wins" ends up with no tier and no row.
    const auto slot = json(R"({"progressiveGrants": {
        "Sword": [{"goods": 100}, {"goodsList": [101, 102], "flags": [7]}, {"noop": true}, {}],
        "Empty list wins": [{"goods": 100, "goodsList": []}],
        "Lenient": [{"goods": 4294967297, "flags": [-1, 2.5, 9], "consumed": "yes"}, {"goods": 5, "consumed": true}, 3],
        "Object": {"goods": 1},
        "Guarded": [{"flags": [75010]}, {"flags": [75010, 8]}]
    }})");
    // The guard withholds reserved client flags and records what it took out. It is passed by
    // pointer and may be omitted, as the last call of this test does.
    sd::ClientFlagGuard guard;
    const auto table = sd::parse_progressive_grants(slot, &guard);
    using T = sd::ProgressiveGrantTier;
    // In "Lenient", 4294967297 wraps to 1 in 32 bits, flags -1 and 2.5 are skipped, and "yes" is
    // no boolean, so consumed stays false. In "Guarded", the first tier has nothing left once
    // 75010 is withheld and is dropped; the second survives through flag 8.
    EXPECT_THAT(table, UnorderedElementsAre(
                           Pair("Sword", ElementsAre(T{{100}, {}, false}, T{{101, 102}, {7}, false}, T{})),
                           Pair("Lenient", ElementsAre(T{{1}, {9}, false}, T{{5}, {}, true})),
                           Pair("Guarded", ElementsAre(T{{}, {8}, false}))));
    // Both withheld flags share one record under the slot key, and the repeated 75010 is listed
    // twice, once per tier. The ASSERT protects the index below.
    ASSERT_EQ(guard.drops().size(), 1u);
    EXPECT_EQ(guard.drops()[0], (sd::ReservedFlagDrop{"progressiveGrants", {75010, 75010}}));
    EXPECT_THAT(sd::parse_progressive_grants(json(R"({"progressiveGrants": [1]})")), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Map progression targets

TEST(MapProgressionTargets, AliasTableFoldsChecksOntoBossFlags) {
    // Each pair is a polled flag and the boss flag it counts for. A boss flag maps to itself,
    // several flags may share one boss (65000 and 65060), and a flag tied to no boss, such as 198
    // or 0, gives nothing.
    const std::pair<std::uint32_t, std::optional<std::uint32_t>> cases[] = {
        {197, 14000800u},       {14000800, 14000800u},   {198, std::nullopt},         {60440, 14000850u},
        {65000, 1041530800u},   {65060, 1041530800u},    {1041530800, 1041530800u},   {1052417100, 1052410850u},
        {0, std::nullopt},      {4294967295u, std::nullopt},
    };
    for (const auto& [flag, boss] : cases) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(mt::canonical_boss_flag(flag), boss);
    }
}

TEST(MapProgressionTargets, GroupsOnlyTheSlotsLocationsSortedOnce) {
    // Maps location to polled flag. Locations 10, 20 and 30 reach boss 1041530800 by three
    // different flags. Location 40 would too but is not among the slot's locations, and 50 is left
    // out because flag 198 has no boss.
    const std::unordered_map<std::int64_t, std::uint32_t> poll{{30, 65060}, {10, 65000}, {20, 1041530800},
                                                               {40, 65000}, {50, 198}, {60, 197}};
    const auto groups = mt::group_locations_by_boss(poll, {10, 20, 30, 50, 60});
    EXPECT_THAT(groups, UnorderedElementsAre(Pair(1041530800u, ElementsAre(10, 20, 30)),
                                             Pair(14000800u, ElementsAre(60))));
}

// Built a slot location at a time, in whatever order the locations come, the grouping is the one
// built from the whole set.
TEST(MapProgressionTargets, GroupingALocationAtATimeMatchesTheWholeSet) {
    const std::unordered_map<std::int64_t, std::uint32_t> poll{{30, 65060}, {10, 65000}, {20, 1041530800},
                                                               {40, 65000}, {50, 198},   {60, 197},
                                                               {70, 14000800}, {80, 60440}};
    // Deliberately unsorted, and without 40, so that a grouping in arrival order would differ from
    // the sorted one.
    const std::vector<std::int64_t> slot{80, 10, 60, 30, 50, 70, 20};
    const auto whole = mt::group_locations_by_boss(poll, mt::LocationSet(slot.begin(), slot.end()));
    for (const auto& order : {slot, std::vector<std::int64_t>(slot.rbegin(), slot.rend())}) {
        mt::GroupingMap grouping;
        for (const auto location : order) {
            // The caller looks up the flag; locations whose flag has no boss, like 50, are still
            // handed over and must be ignored by add_to_grouping.
            if (const auto it = poll.find(location); it != poll.end()) mt::add_to_grouping(grouping, location, it->second);
        }
        // Must follow the last add. The lists are compared in order: the first pass brings 10, 30,
        // 20 for boss 1041530800, and they have to stand as 10, 20, 30 from here on.
        mt::finish_grouping(grouping);
        EXPECT_EQ(grouping, whole);
    }
    EXPECT_THAT(whole, UnorderedElementsAre(Pair(1041530800u, ElementsAre(10, 20, 30)),
                                            Pair(14000800u, ElementsAre(60, 70)), Pair(14000850u, ElementsAre(80))));
}

TEST(MapProgressionTargets, SweepGroupsGiveWayToTheirBossChecks) {
    const mt::LocationSet slot{1, 2, 3, 4, 5, 6, 7, 8};
    const mt::LocationSet progression{1, 2, 5, 7, 99};
    // Each record is the boss checks first, then the locations swept with them. A group is touched
    // when one of its locations is in the progression set.
    const std::vector<mt::SweepGroupRecord> groups{
        {{6}, {2, 3}},      // touched: its boss check 6 replaces it
        {{}, {5}},          // touched, no boss check: counted
        {{100}, {7}},       // touched, boss check of another slot: counted
        {{8}, {4}},         // untouched: only removes its locations
        {{2}, {40}},        // a boss check stays even when an earlier group removed it
    };
    const auto result = mt::progression_targets(progression, slot, groups);
    // Location 1 is in no group's swept list and stays. 2, 5 and 7 are swept out, with 6 standing
    // in for 2, and 99 is ignored because the slot does not have it.
    EXPECT_THAT(result.targets, UnorderedElementsAre(1, 6));
    // Counts the touched groups with no boss check in this slot, {5} and {7}: there is no location
    // to show for them, so they appear as a number instead.
    EXPECT_EQ(result.count, 2u);
    const auto empty = mt::progression_targets({}, slot, groups);
    EXPECT_THAT(empty.targets, IsEmpty());
    EXPECT_EQ(empty.count, 0u);
    // Filters in place of order and keeps repeats: of 3, 9, 3, 1 just the 9 goes.
    EXPECT_THAT(mt::filter_present(std::vector<std::int64_t>{3, 9, 3, 1}, {1, 3}), ElementsAre(3, 3, 1));
}

// ---------------------------------------------------------------------------------------------
// Boss locks, region attunement, progression surface

TEST(BossLocks, FixedKeysStandForDefeatFlags) {
    // Fields of the wrong type fall back to an empty string or 0, and so does an id beyond the
    // signed 64-bit range, as for "176". A bad key or a value that is no object loses the whole
    // row.
    const auto locks = sd::read_boss_locks(json(R"({"bossLockItems": {
        "173": {"name": "Warden", "region": "Moor", "boss_ty_id": 55},
        "177": {"name": 3, "boss_ty_id": 1.5},
        "-1": {"name": "bad key"}, "171": "not an object", "176": {"boss_ty_id": 18446744073709551615}
    }})"));
    // In byte order of the keys.
    EXPECT_THAT(locks, ElementsAre(sd::BossLock{11000800, "Warden", "Moor", 55}, sd::BossLock{15000800, "", "", 0},
                                   sd::BossLock{177, "", "", 0}));
    // Keys 171 to 176 have a fixed defeat flag; the neighbours 170 and 177 check that anything
    // just outside that range is returned unchanged.
    const std::pair<std::uint32_t, std::uint32_t> fixed[] = {{171, 10000800}, {172, 1252380800}, {173, 11000800},
                                                             {174, 16000800}, {175, 12050800}, {176, 15000800},
                                                             {170, 170}, {177, 177}};
    for (const auto& [key, flag] : fixed) EXPECT_EQ(sd::boss_lock_defeat_flag(key), flag) << key;
}

TEST(RegionAttunement, EntriesWithDefaultsAndGuardedBloomFlags) {
    sd::ClientFlagGuard guard;
    // Member ids may be negative and a repeated one is folded, so [1, -2, 1.5, "x", 1] gives {1,
    // -2}. Bloom flags may not be negative, and 75005 is withheld by the guard. A threshold of -4
    // becomes 0, and "Bad" is dropped as no object.
    const auto regions = sd::read_region_attunement(
        json(R"({"regionAttunement": {
            "Moor": {"threshold": 3, "member_ty_ids": [1, -2, 1.5, "x", 1], "bloom_flags": [7, -1, 75005, 9]},
            "Fen": {"threshold": -4, "member_ty_ids": 5},
            "Bad": [1]
        }})"),
        &guard);
    EXPECT_THAT(regions, UnorderedElementsAre(
                             Pair("Moor", sd::RegionAttunement{3, {1, -2}, {7, 9}}),
                             Pair("Fen", sd::RegionAttunement{0, {}, {}})));
    ASSERT_EQ(guard.drops().size(), 1u);
    EXPECT_EQ(guard.drops()[0].key, "regionAttunement");
}

TEST(ProgressionSurface, OnlyAnArrayCounts) {
    // The number must be stored as an integer: 2.0 is a floating-point value in the JSON and is
    // left out like the negative -1.
    EXPECT_THAT(*progression_surface(json(R"({"progressionSurfaceLocations": [3, -1, 2.0, 4]})")),
                UnorderedElementsAre(3, 4));
    EXPECT_FALSE(progression_surface(json(R"({"progressionSurfaceLocations": {}})")));
    EXPECT_FALSE(progression_surface(json("[]")));
}

// ---------------------------------------------------------------------------------------------
// Shop and roll tables

TEST(ShopAndRollTables, AcceptOnlyWellFormedRows) {
    // A shop row needs three leading integers and ignores what follows. Drop rolls are read as
    // pairs, so the odd 3 at the end of "10" is dropped.
    const auto slot = json(R"({
        "shopInfiniteStock": {"1": [100, 259, 50, "extra"], "2": [100, 1], "3": [100, 1, 2.5], "4": [7, 4, -3]},
        "enemyDropRoll": {"10": [1, 500, 2, 600, 3], "11": [1.5, 2], "12": "x"},
        "mineMaterialRoll": {"20": 300, "21": -1, "22": 1.0},
        "checkItemFlags": {"5": [1, -2, 3], "6": [], "7": 3}
    })");
    // The second column is cut to 8 bits, 259 - 256 = 3, while the third may be negative.
    EXPECT_THAT(read_in_shares(slot, &sd::read_shop_infinite_stock_slice),
                UnorderedElementsAre(Pair(1u, sd::ShopStockEntry{100, 3, 50}), Pair(4u, sd::ShopStockEntry{7, 4, -3})));
    EXPECT_THAT(read_in_shares(slot, &sd::read_enemy_drop_roll_slice),
                UnorderedElementsAre(Pair(10u, ElementsAre(Pair(1, 500), Pair(2, 600)))));
    EXPECT_THAT(sd::read_mine_material_roll(slot), UnorderedElementsAre(Pair(20u, 300u), Pair(21u, 4294967295u)));
    // A list that is empty still makes a row here, unlike in the drop rolls, where "11" yields no
    // pair and gets none.
    EXPECT_THAT(read_in_shares(slot, &sd::read_check_item_flags_slice),
                UnorderedElementsAre(Pair(5u, ElementsAre(1u, 3u)), Pair(6u, IsEmpty())));
    EXPECT_EQ(sd::first_nonzero_u32(std::vector<std::uint32_t>{0, 0, 7, 8}), 7u);
    EXPECT_FALSE(sd::first_nonzero_u32(std::vector<std::uint32_t>{0}));
}

// Where keys name the same number, the one later in byte order wins among the members a reader
// accepts ("+7" < "007" < "7"); read a few members a call, in the object's own order, each table
// comes out as the whole read gives it, also where the forms of one number fall into different
// calls.
TEST(ShopAndRollTables, ASlicedReadMatchesTheWholeReadAndKeepsTheLaterKey) {
    // The winning key often stands before its rivals in the object, so taking the last one met
    // would fail. Rejected members do not compete: shop "7" has one element, so "007" wins, and
    // the empty blank-map list "8" yields to "+8". In checkItemFlags an empty list is valid, so
    // "6" beats "006".
    const auto slot = json(R"({
        "checkLotBlankMap": {"7": [1], "+7": [2], "007": [3], "8": [], "+8": [4], "x": [5], "09": [6], "9": [7]},
        "shopInfiniteStock": {"007": [1, 1, 1], "+7": [2, 2, 2], "7": [3], "1": [4, 4, 4], "01": [5, 5, 5]},
        "enemyDropRoll": {"+3": [1, 10], "3": [], "03": [2, 20], "4": [3, 30]},
        "checkItemFlags": {"5": [1], "+5": [2], "05": 3, "6": [], "006": [4]}
    })");
    EXPECT_THAT(lot_slot_lists(slot, "checkLotBlankMap"),
                UnorderedElementsAre(Pair(7u, ElementsAre(1)), Pair(8u, ElementsAre(4)), Pair(9u, ElementsAre(7))));
    EXPECT_THAT(read_in_shares(slot, &sd::read_shop_infinite_stock_slice),
                UnorderedElementsAre(Pair(7u, sd::ShopStockEntry{1, 1, 1}), Pair(1u, sd::ShopStockEntry{4, 4, 4})));
    EXPECT_THAT(read_in_shares(slot, &sd::read_enemy_drop_roll_slice),
                UnorderedElementsAre(Pair(3u, ElementsAre(Pair(2, 20))), Pair(4u, ElementsAre(Pair(3, 30)))));
    EXPECT_THAT(read_in_shares(slot, &sd::read_check_item_flags_slice),
                UnorderedElementsAre(Pair(5u, ElementsAre(1u)), Pair(6u, IsEmpty())));

    // Takes a reader paired with a state whose type alone is used; a fresh state is made for each
    // run so that no progress leaks from one count to the next.
    const auto sliced = [&](auto read, std::size_t count) {
        decltype(read.second) state;
        std::size_t calls = 1;
        while (!read.first(slot, state, count)) ++calls;
        // The largest table has 8 members. At 3 a call the bound is 1 + 8 / 3 = 3 calls; at 1 a
        // call it is 9, which leaves room for one closing call that finds nothing more.
        EXPECT_LE(calls, 1 + 8 / count);
        return state.out;
    };
    for (const std::size_t count : {1u, 2u, 3u, 100u}) {
        SCOPED_TRACE(count);
        // Binds the key so that this reader can be called with the same three arguments as the
        // others.
        const auto lots = [](const boost::json::value& v, sd::LotSlotListsRead& r, std::size_t n) {
            return sd::read_lot_slot_lists(v, "checkLotBlankMap", r, n);
        };
        EXPECT_EQ(sliced(std::pair{lots, sd::LotSlotListsRead{}}, count), lot_slot_lists(slot, "checkLotBlankMap"));
        EXPECT_EQ(sliced(std::pair{&sd::read_shop_infinite_stock_slice, sd::SlicedKeyedRead<sd::ShopStockEntry>{}}, count),
                  read_in_shares(slot, &sd::read_shop_infinite_stock_slice));
        EXPECT_EQ(sliced(std::pair{&sd::read_enemy_drop_roll_slice, sd::SlicedKeyedRead<sd::DropPairs>{}}, count),
                  read_in_shares(slot, &sd::read_enemy_drop_roll_slice));
        EXPECT_EQ(sliced(std::pair{&sd::read_check_item_flags_slice, sd::SlicedKeyedRead<std::vector<std::uint32_t>>{}},
                         count),
                  read_in_shares(slot, &sd::read_check_item_flags_slice));
    }
    // Absent or no object: read at once, and empty.
    sd::LotSlotListsRead none;
    // Even at one member a call the first call must report the end, or a caller looping until true
    // would never stop on a slot without the table.
    EXPECT_TRUE(sd::read_lot_slot_lists(json(R"({"checkLotBlankMap": [1]})"), "checkLotBlankMap", none, 1));
    EXPECT_TRUE(sd::read_lot_slot_lists(json("{}"), "checkLotBlankMap", none, 1));
    EXPECT_THAT(none.out, IsEmpty());
}

// The progression surface read a few elements a call is the surface read whole.
TEST(ProgressionSurface, ReadInRangesIsTheWholeRead) {
    const auto slot = json(R"({"progressionSurfaceLocations": [3, -1, 2.0, 4, 3, 9223372036854775807, 18446744073709551615]})");
    const auto size = sd::progression_surface_size(slot);
    // The size counts raw elements, including those the read will refuse, because the ranges index
    // the list itself.
    ASSERT_EQ(size, 7u);
    for (const std::size_t count : {1u, 2u, 5u}) {
        std::unordered_set<std::int64_t> out;
        for (std::size_t first = 0; first < *size; first += count) {
            sd::read_progression_surface_range(slot, out, first, std::min(*size, first + count));
        }
        EXPECT_EQ(out, *progression_surface(slot)) << count;
    }
    // The largest signed 64-bit value is kept, the unsigned one beyond it is dropped rather than
    // wrapped to -1, and the second 3 merges into the set.
    EXPECT_THAT(*progression_surface(slot), UnorderedElementsAre(3, 4, 9223372036854775807));
    EXPECT_FALSE(sd::progression_surface_size(json(R"({"progressionSurfaceLocations": {}})")));
}

}  // namespace seed_tables_test
