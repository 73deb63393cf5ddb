// Reading the seed's region tables: every key's coercions, the capital gate and the client's band.

#include <gtest/gtest.h>

#include "ks_logic/core/slot_data.hpp"
#include "ks_logic/progression/region.hpp"
#include "slot_data_test_support.hpp"

namespace region_config_test {

namespace kr = ks_logic::region;
using ks_logic::test::json;
using Kind = kr::CapitalGate::Kind;

// Parses literal slot data and checks the typed region config that read_config makes of it.
// Malformed members are dropped, zeroed or wrapped depending on the key, and the tests pin which
// rule holds where. The capital gate is derived from several keys together, so it has its own
// table of cases. The last test also passes a ClientFlagGuard, which filters flags in a reserved
// band and records what it dropped. Each test parses its own text and shares no state with the
// others.
TEST(RegionConfig, SlotDataWithoutRegionKeysIsIdle) {
    const auto c = kr::read_config(json(R"({"profile":"greenfield","other":1})"));
    EXPECT_TRUE(c.region_open_flags.empty());
    EXPECT_TRUE(c.area_lock_ranges.empty());
    EXPECT_TRUE(c.natural_key_triggers.empty());
    // The greenfield profile alone does not switch the gate; it also takes an open flag and an
    // empty grace list for the capital, as CapitalGateDerivation shows.
    EXPECT_EQ(c.capital_gate, kr::CapitalGate{});
    EXPECT_EQ(c.great_runes_required, 0u);
    EXPECT_EQ(c.random_start, kr::RandomStartConfig{});
    EXPECT_TRUE(c.lock_reveal_flags.empty() && c.region_graces.empty() && c.grace_items.empty());
    EXPECT_TRUE(c.grace_attunement.empty() && c.lock_grant_items.empty());
    EXPECT_FALSE(c.baked_fallback);
}

// Each key is present but holds a JSON kind its reader does not take, such as an array where an
// object belongs. The reader must go on and leave defaults, not throw.
TEST(RegionConfig, KeysOfTheWrongKindGiveEmptyTables) {
    const auto c = kr::read_config(json(R"({
        "regionOpenFlags": [1, 2], "areaLockFlags": {"a": 1}, "naturalKeyTriggers": "x",
        "lockRevealFlags": 5, "regionGraces": null, "graceItems": [], "graceAttunement": 3,
        "lockGrantItems": "y", "randomStartDoneFlag": "7", "randomStartWarpFlag": 1.5,
        "randomStartAreaId": 18446744073709551615, "randomStartGraceId": [1]})"));
    EXPECT_TRUE(c.region_open_flags.empty());
    EXPECT_TRUE(c.area_lock_ranges.empty());
    EXPECT_TRUE(c.natural_key_triggers.empty());
    EXPECT_TRUE(c.lock_reveal_flags.empty() && c.region_graces.empty() && c.grace_items.empty());
    EXPECT_TRUE(c.grace_attunement.empty() && c.lock_grant_items.empty());
    // The area id 18446744073709551615 is an integer, yet too large for a signed 64-bit value, so
    // it counts as unreadable and the default stays. It is not cut down to its low 32 bits.
    EXPECT_EQ(c.random_start, kr::RandomStartConfig{});
}

// Mixes good and bad members in one table to show that a bad member does not spoil its neighbours.
// The rules for negative numbers differ between flags, range bounds and item ids.
TEST(RegionConfig, TablesKeepOnlyWellFormedMembers) {
    const auto c = kr::read_config(json(R"({
        "regionOpenFlags": {"Fenmarch Lock": 73100, "Text Lock": "73100", "Neg Lock": -5,
                            "Big Lock": 4294967297},
        "areaLockFlags": [[30020, 30040, 73100], [1, 2], 7, [-5, 3.5, 4294967297],
                          [1, 2, 3, 99], [9223372036854775808, 1, 2]],
        "lockRevealFlags": {"Fenmarch Lock": [1, "x", -2, 3.0, 4], "Bad": 5},
        "regionGraces": {"Fenmarch Lock": [], "Rotmoor Lock": [73201]},
        "graceItems": {"Hearth Grace": 71190, "Bad": -1},
        "lockGrantItems": {"Fenmarch Lock": [1073741824, -1, 2.5, "x"], "Bad": {}},
        "randomStartAreaId": -2, "randomStartDoneFlag": -2, "randomStartWarpFlag": 76101,
        "randomStartGraceId": 4294967296})"));
    // Flags keep their low 32 bits: 4294967297 is 2^32 + 1 and becomes 1. The text "73100" and the
    // negative -5 are dropped with their names.
    EXPECT_EQ(c.region_open_flags, (kr::FlagTable{{"Fenmarch Lock", 73100}, {"Big Lock", 1}}));
    // A range needs at least three elements, and a fourth is ignored, so [1, 2] goes and [1, 2, 3,
    // 99] stays. Inside a kept range an unreadable number becomes 0 instead of removing the range:
    // 3.5 is no integer, and 9223372036854775808 is 2^63, one past the signed 64-bit maximum.
    EXPECT_EQ(c.area_lock_ranges, (std::vector<kr::AreaLockRange>{
                                      {30020, 30040, 73100}, {-5, 0, 1}, {1, 2, 3}, {0, 1, 2}}));
    // 3.0 is dropped because a JSON number with a fraction part is not an integer here, even when
    // its value is whole.
    EXPECT_EQ(c.lock_reveal_flags, (kr::FlagListTable{{"Fenmarch Lock", {1, 4}}}));
    // An empty list must survive as an entry. The capital gate tells an empty grace list from a
    // missing one.
    EXPECT_EQ(c.region_graces, (kr::FlagListTable{{"Fenmarch Lock", {}}, {"Rotmoor Lock", {73201}}}));
    EXPECT_EQ(c.grace_items, (kr::FlagTable{{"Hearth Grace", 71190}}));
    // Item ids wrap where flags are dropped: -1 becomes 4294967295 and stays in the list.
    EXPECT_EQ(c.lock_grant_items, (kr::FlagListTable{{"Fenmarch Lock", {1073741824u, 4294967295u}}}));
    // The area id wraps as well, -2 giving 2^32 - 2 = 4294967294, while the same -2 as the done
    // flag on the next line gives 0.
    EXPECT_EQ(c.random_start.area_id, 4294967294u);
    EXPECT_EQ(c.random_start.done_flag, 0u);
    EXPECT_EQ(c.random_start.warp_flag, 76101u);
    EXPECT_EQ(c.random_start.grace_id, 0u);
}

// Names are kept even when their trigger list is unusable; they map to an empty list. Within a
// list, elements that are not valid triggers keep their place as default triggers.
TEST(RegionConfig, NaturalKeyTriggers) {
    const auto c = kr::read_config(json(R"({"naturalKeyTriggers": {
        "Rotmoor Lock": {"anyOf": [
            {"items": ["A", 1, "B"], "flags": [5, -1, 6], "countItems": ["C", null], "count": 2},
            {"count": -1}, {"count": 2.0}, 7]},
        "Fenmarch Lock": {"anyOf": "no"},
        "Sallowmere Lock": 3,
        "Crestal Lock": {"anyOf": [{"count": 18446744073709551615}]}}})"));
    ASSERT_EQ(c.natural_key_triggers.size(), 4u);
    const auto& rot = c.natural_key_triggers.at("Rotmoor Lock");
    // An ASSERT, since the lines below index up to rot[3] and would read out of bounds on a
    // shorter vector.
    ASSERT_EQ(rot.size(), 4u);
    EXPECT_EQ(rot[0], (kr::NaturalKeyTrigger{{"A", "B"}, {5, 6}, {"C"}, 2}));
    // The three defaults come from a negative count, a count written as 2.0 and the bare number 7.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(rot[i], kr::NaturalKeyTrigger{}) << i;
    EXPECT_TRUE(c.natural_key_triggers.at("Fenmarch Lock").empty());
    EXPECT_TRUE(c.natural_key_triggers.at("Sallowmere Lock").empty());
    // Counts are unsigned 64-bit, so the maximum passes through unchanged.
    EXPECT_EQ(c.natural_key_triggers.at("Crestal Lock")[0].count, 18446744073709551615u);
}

TEST(RegionConfig, GraceAttunementGroups) {
    const auto c = kr::read_config(json(R"({"graceAttunement": {
        "kept": {"threshold": 2, "members": [1, 2], "bloom": [3]},
        "no bloom": {"threshold": 2, "members": [1, 2], "bloom": []},
        "bad threshold": {"threshold": -4, "members": [1], "bloom": [9, "x"]},
        "not an object": [1]}})"));
    // A group lives or dies by its bloom list: the one with an empty bloom is dropped, and so is
    // the one that is no object. A negative threshold just reads as 0 and keeps its group.
    ASSERT_EQ(c.grace_attunement.size(), 2u);
    EXPECT_EQ(c.grace_attunement.at("kept"), (kr::GraceAttunement{2, {1, 2}, {3}}));
    EXPECT_EQ(c.grace_attunement.at("bad threshold"), (kr::GraceAttunement{0, {1}, {9}}));
}

// Expected gate for one slot-data text. The rune count is nonzero just in the GreatRunes cases.
struct GateCase {
    const char* name;
    const char* slot;
    Kind kind;
    std::uint64_t runes;
};

// The cases follow the order of the decision. Natural-key triggers that count great runes win
// first. Without one, the greenfield profile with a capital open flag and an empty grace list
// gives Automatic, unless the reveal list holds both 105 and 182. The remaining combinations are
// Ordinary.
TEST(RegionConfig, CapitalGateDerivation) {
    // A fragment without outer braces, so that cases can join it with further keys into one
    // object.
    constexpr const char* kGreenfield =
        R"("profile":"greenfield","regionOpenFlags":{"Ostmere Lock":76980},"regionGraces":{"Ostmere Lock":[]})";
    // A std::string is needed here because two string literals or char pointers cannot be joined
    // with +.
    const std::string g = kGreenfield;
    // Item names match by containing "Great Rune", so the shard with count 5 beats the plain rune
    // with count 2, while "Other" with 9 is ignored. The 182.0 case still counts as 182 although
    // the reveal table itself drops such numbers, so the gate cannot be derived from the filtered
    // table.
    const std::vector<std::pair<std::string, GateCase>> cases{
        {R"({"naturalKeyTriggers":{"Ostmere Lock":{"anyOf":[
            {"count":2,"countItems":["Great Rune"]},
            {"count":5,"countItems":["Shard of the Great Rune of Ash"]},
            {"count":9,"countItems":["Other"]}]}}})",
         {"the largest great-rune count wins", "", Kind::GreatRunes, 5}},
        {R"({"naturalKeyTriggers":{"Ostmere Lock":{"anyOf":[
            {"count":0,"countItems":["Great Rune"]},{"count":3,"countItems":["Great Runes"]}]}}})",
         {"a zero count never counts", "", Kind::GreatRunes, 3}},
        {R"({"naturalKeyTriggers":{"Ostmere Lock":{"anyOf":[{"count":0,"countItems":["Great Rune"]}]}},)" + g + "}",
         {"no counting trigger falls through to the profile", "", Kind::Automatic, 0}},
        {"{" + g + "}", {"greenfield with an empty grace list", "", Kind::Automatic, 0}},
        {"{" + g + R"(,"lockRevealFlags":{"Ostmere Lock":[105,182]}})", {"both reveal values", "", Kind::Ordinary, 0}},
        {"{" + g + R"(,"lockRevealFlags":{"Ostmere Lock":[182.0,7,105]}})",
         {"reveal values compare as numbers", "", Kind::Ordinary, 0}},
        {"{" + g + R"(,"lockRevealFlags":{"Ostmere Lock":[105]}})", {"one reveal value", "", Kind::Automatic, 0}},
        {"{" + g + R"(,"lockRevealFlags":{"Ostmere Lock":"105,182"}})",
         {"reveal list not an array", "", Kind::Automatic, 0}},
        {R"({"profile":"greenfield","regionOpenFlags":{"Ostmere Lock":76980},"regionGraces":{"Ostmere Lock":[1]}})",
         {"a non-empty grace list", "", Kind::Ordinary, 0}},
        {R"({"profile":"greenfield","regionOpenFlags":{"Ostmere Lock":76980},"regionGraces":{}})",
         {"no grace entry", "", Kind::Ordinary, 0}},
        {R"({"profile":"classic","regionOpenFlags":{"Ostmere Lock":76980},"regionGraces":{"Ostmere Lock":[]}})",
         {"another profile", "", Kind::Ordinary, 0}},
        {R"({"profile":"greenfield","regionGraces":{"Ostmere Lock":[]}})", {"no capital open flag", "", Kind::Ordinary, 0}},
    };
    for (const auto& [slot, expected] : cases) {
        const auto c = kr::read_config(json(slot));
        EXPECT_EQ(c.capital_gate.kind, expected.kind) << expected.name;
        EXPECT_EQ(c.capital_gate.great_runes, expected.runes) << expected.name;
        // The required count is stored twice, in the gate and in the config, and both must agree.
        EXPECT_EQ(c.great_runes_required, expected.runes) << expected.name;
    }
}

// The values 75000 and 75119 are both dropped, so the band includes its ends. Flags outside it,
// such as 73100, 7 and 8, stay next to the dropped ones.
TEST(RegionConfig, FlagsInTheClientBandAreDroppedWithOneLinePerKey) {
    ks_logic::slot_data::ClientFlagGuard guard;
    const auto c = kr::read_config(json(R"({
        "regionOpenFlags": {"A Lock": 75000, "B Lock": 73100, "C Lock": 75119},
        "lockRevealFlags": {"A Lock": [75050, 7]},
        "regionGraces": {"A Lock": [75001, 8]},
        "graceItems": {"G": 75100},
        "graceAttunement": {"g": {"threshold": 1, "members": [75002], "bloom": [75003]}},
        "randomStartDoneFlag": 75010, "randomStartWarpFlag": 75011,
        "areaLockFlags": [[1, 2, 75000]]})"),
                                   &guard);
    EXPECT_EQ(c.region_open_flags, (kr::FlagTable{{"B Lock", 73100}}));
    EXPECT_EQ(c.lock_reveal_flags.at("A Lock"), (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(c.region_graces.at("A Lock"), (std::vector<std::uint32_t>{8}));
    EXPECT_TRUE(c.grace_items.empty());
    // Both lists of the group hold band flags. Once these are gone the bloom is empty, and a group
    // without bloom is dropped.
    EXPECT_TRUE(c.grace_attunement.empty());
    EXPECT_EQ(c.random_start.done_flag, 0u);
    EXPECT_EQ(c.random_start.warp_flag, 0u);
    // Ranges only read their flag: a range that names a band flag is kept as it is.
    EXPECT_EQ(c.area_lock_ranges.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& drop : guard.drops()) keys.push_back(drop.key);
    // Keys appear in the order they are read, not in the order of the JSON text: the random-start
    // flags come right after regionOpenFlags. That key loses two flags, 75000 and 75119, yet is
    // recorded once.
    EXPECT_EQ(keys, (std::vector<std::string>{"regionOpenFlags", "randomStartDoneFlag", "randomStartWarpFlag",
                                              "lockRevealFlags", "regionGraces", "graceItems", "graceAttunement"}));
    EXPECT_EQ(guard.log_lines("t").size(), keys.size());
}

}  // namespace region_config_test
