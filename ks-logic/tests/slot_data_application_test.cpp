// What the slot-data application decides before it configures the feature modules: the dump of
// the slot data, the banner and seed lines, the feature switches, the item tables, and the guard
// of the client's own event-flag band.

#include "ks_logic/core/slot_data.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace ks_logic::slot_data {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using test::json;
using test::with_options;

// The text of a compact JSON array of count ten-digit integers. For a count of 1 or more it is 11
// * count + 1 characters long: the digits, count - 1 commas and two brackets. A count of 0 gives
// "[]".
std::string number_array(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        out += (i ? ",1000000000" : "1000000000");
    }
    return out + "]";
}

TEST(Dump, HeaderThenOneLinePerKeyInByteOrder) {
    // Byte order puts "B" (0x42) before "a" (0x61), and "a" before its extension "ab". The keys
    // inside a nested object are sorted too, so {"z":1,"a":...} comes out with "a" first, while
    // array elements keep their order.
    const auto slot = json(R"({"b":[1,2],"B":{"z":1,"a":[true,null]},"a":"x\"y","ab":2.5,"c":1.0,"d":-3})");
    const auto& object = slot.as_object();
    std::vector<LogLine> lines{dump_header_line(object.size())};
    for (const auto& key : dump_keys(object)) lines.push_back(dump_member_line(key, dump_value_text(object.at(key))));
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, LogLevel::Info);
        texts.push_back(line.text);
    }
    EXPECT_THAT(texts, ElementsAre("slot_data dump (6 keys):", R"(  B = {"a":[true,null],"z":1})", R"(  a = "x\"y")",
                                   "  ab = 2.5", "  b = [1,2]", "  c = 1.0", "  d = -3"));
    EXPECT_THAT(dump_keys(boost::json::object{}), IsEmpty());
}

TEST(Dump, FlatValuesUpToSixtyFourMembersPrintUpToFourThousandCharacters) {
    // 64 members of 10 digits: 64 * 11 + 1 = 705 characters, printed whole.
    const auto flat64 = json(number_array(64));
    EXPECT_EQ(dump_value_text(flat64), number_array(64));

    // With one member more the array no longer counts as flat. Its full text of 65 * 11 + 1 = 716
    // characters is cut at 200, and the suffix gives the member count, not the characters lost.
    const auto flat65 = json(number_array(65));
    EXPECT_EQ(dump_value_text(flat65), number_array(65).substr(0, 200) + " ...(truncated, 65 entries)");
}

TEST(Dump, LimitIsCountedInCharactersAndATextOfExactlyTheLimitIsWhole) {
    // A nested array is never flat: its limit is 200 characters.
    const std::string exactly200 = "[[\"" + std::string(194, 'x') + "\"]]";
    ASSERT_EQ(exactly200.size(), 200u);
    EXPECT_EQ(dump_value_text(json(exactly200)), exactly200);

    // One letter more gives 201 characters, so even a single character over the limit brings the
    // suffix. The outer array has one element, hence "1 entries".
    const std::string longer = "[[\"" + std::string(195, 'x') + "\"]]";
    EXPECT_EQ(dump_value_text(json(longer)), longer.substr(0, 200) + " ...(truncated, 1 entries)");

    // Two-byte characters: the cut falls after 200 characters, not 200 bytes.
    std::string wide = "[[\"";
    for (int i = 0; i < 300; ++i) {
        wide += "\xc3\xa9";  // é
    }
    wide += "\"]]";
    const auto text = dump_value_text(json(wide));
    const auto cut = text.substr(0, text.find(" ...(truncated"));
    // The cut holds the three ASCII characters [[" and 197 two-byte ones: 200 characters in 397
    // bytes. Counting bytes would stop after 98 whole characters and split the next one in half.
    EXPECT_EQ(cut.size(), 3u + 197u * 2u);
    EXPECT_THAT(text, ::testing::EndsWith(" ...(truncated, 1 entries)"));
}

// A large table shows its first members in key order, however its members arrived; nested values
// cut inside keep the same text as the whole table would give.
TEST(Dump, ALargeObjectShowsItsFirstMembersInKeyOrder) {
    std::string obj = "{";
    std::string sorted = "{";
    // The keys arrive from 12999 down to 10000, and the twin text lists them upwards. Key k
    // carries 12999 - k in both, so 10000 holds 2999. All keys have five digits, which makes byte
    // order and numeric order the same.
    for (int i = 0; i < 3000; ++i) {
        obj += fmt::format("{}\"{}\":[{}]", i ? "," : "", 12999 - i, i);
        sorted += fmt::format("{}\"{}\":[{}]", i ? "," : "", 10000 + i, 2999 - i);
    }
    obj += "}";
    sorted += "}";
    EXPECT_EQ(dump_value_text(json(obj)), sorted.substr(0, 200) + " ...(truncated, 3000 entries)");

    // The prefix {"a": takes 5 of the 200 characters and leaves 195 for the array. "z" falls past
    // the cut but still counts in the 2 entries, because the suffix counts the members of the
    // outer object.
    const std::string nested = "{\"z\":1,\"a\":" + number_array(400) + "}";
    EXPECT_EQ(dump_value_text(json(nested)), "{\"a\":" + number_array(400).substr(0, 195) + " ...(truncated, 2 entries)");
}

TEST(Dump, FlatObjectsAndScalarsAreNeverCutEarly) {
    std::string obj = "{";
    for (int i = 0; i < 64; ++i) {
        // The two-digit index keeps byte order and numeric order the same. The values are all
        // strings, so the object is flat and its text falls under the wider limit.
        obj += fmt::format("{}\"k{:02}\":\"{}\"", i ? "," : "", i, std::string(50, 'v'));
    }
    obj += "}";
    const auto text = dump_value_text(json(obj));
    EXPECT_EQ(text.size(), 3777u);  // 64 * (5 + 1 + 52) + 63 commas + braces
    EXPECT_EQ(text.find("truncated"), std::string::npos);

    // A string at the top level has no members to count, and its 5002 characters, beyond both
    // limits, are printed whole.
    const std::string scalar = "\"" + std::string(5000, 's') + "\"";
    EXPECT_EQ(dump_value_text(json(scalar)), scalar);
}

// Strings and keys read as the JSON serializer writes them, whether they need escapes or not.
TEST(Dump, StringsAndKeysAreWrittenAsTheSerializerWritesThem) {
    // The length 6 is needed because a plain character pointer would end at "nul". The texts go
    // straight into JSON values, since the parser by default rejects bytes that are not UTF-8.
    const std::vector<std::string> cases = {
        "", "plain", "x\"y", "back\\slash", "tab\there", "line\nbreak", std::string("nul\0in", 6), "\x01\x1f",
        "del\x7f", "caf\xc3\xa9", "\xff\xfe not utf-8", "slash/ok"};
    for (const auto& text : cases) {
        const boost::json::value string(text);
        EXPECT_EQ(dump_value_text(string), boost::json::serialize(string)) << text;
        boost::json::object keyed;
        keyed[text] = 1;
        EXPECT_EQ(dump_value_text(boost::json::value(keyed)), "{" + boost::json::serialize(string) + ":1}") << text;
    }
}

// ---------------------------------------------------------------------------------------------

TEST(Banner, ContractFieldAndBannerLine) {
    EXPECT_EQ(banner_contract_field(json(R"({"versions":"contract/189fbb37 tyworld/1.0.0"})")),
              "contract/189fbb37 tyworld/1.0.0");
    EXPECT_EQ(banner_contract_field(json(R"({"versions":5})")), "(none)");
    EXPECT_EQ(banner_contract_field(json("{}")), "(none)");
    EXPECT_EQ(banner_line("1.0.0 (0123456789ab @ 2024-01-02T03:04:05Z)", "(none)", "Mira").text,
              "=== KS-TY client 1.0.0 (0123456789ab @ 2024-01-02T03:04:05Z) | contract (none) | slot 'Mira' ===");
}

TEST(SeedLine, ChangedSeedWarnsOtherwiseInfo) {
    const auto changed = seed_line(std::string("OLD"), "NEW", "Mira");
    EXPECT_EQ(changed.level, LogLevel::Warn);
    EXPECT_EQ(changed.text,
              "seed: NEW -- SEED CHANGED (previous OLD). Everything above this line belongs to a DIFFERENT seed; do "
              "not read the two halves of this log as one session.");
    // The warning needs a previous seed and a non-empty new one that differs. No previous seed,
    // the same seed, and an empty room seed after "OLD" each give the plain line instead.
    for (const auto& [prior, room] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "NEW"}, {std::string("NEW"), "NEW"}, {std::string("OLD"), ""}}) {
        const auto line = seed_line(prior, room, "Mira");
        EXPECT_EQ(line.level, LogLevel::Info);
        EXPECT_EQ(line.text, fmt::format("seed: {} | slot 'Mira'", room));
    }
}

// ---------------------------------------------------------------------------------------------

TEST(FeatureSwitches, EmptySeedLeavesEverySwitchOff) {
    const auto s = read_feature_switches(json("{}"));
    EXPECT_EQ(s, FeatureSwitches{});
    std::vector<std::string> texts;
    // Target and text are joined so that a line sent to the wrong log target fails too. Weapon
    // requirements and spell slot length write no line when off; the other switches here do.
    for (const auto& line : deathlink_switch_lines(s)) {
        texts.push_back(line.target + " " + line.text);
    }
    for (const auto& line : progression_switch_lines(s)) {
        texts.push_back(line.target + " " + line.text);
    }
    EXPECT_THAT(texts, ElementsAre("kestrune_tessary::deathlink DeathLink: off",
                                   "kestrune_tessary::region goal-gate: unlock policy = items_held",
                                   "kestrune_tessary::stone_upgrade stone_auto_upgrade: off (held-level option off, "
                                   "regular stone cost cap 0)",
                                   "kestrune_tessary::upgrades auto_upgrade: off",
                                   "kestrune_tessary::upgrades global_lothe_blessing: off"));
}

TEST(FeatureSwitches, EverySwitchOnWritesItsLines) {
    // An integer switch need not be 1: region_sync and auto_upgrade are on at -1. lotheBlessingCap
    // stands beside "options", not inside it.
    const auto slot = json(R"({"lotheBlessingCap": 5, "options": {
        "death_link": 1, "death_link_amnesty_inbound": 3, "trap_link": true, "region_sync": -1,
        "no_equip_load": 2, "goal_region_unlock_policy": 1, "remove_weapon_and_spell_requirements": true,
        "auto_equip": true, "auto_upgrade": -1, "auto_upgrade_from_stones": 1, "flatten_regular_upgrades": 7,
        "global_lothewood_blessing": 3}})");
    const auto s = read_feature_switches(slot);
    EXPECT_TRUE(s.death_link);
    EXPECT_EQ(s.amnesty, (options::DeathLinkAmnesty{3, 1}));
    EXPECT_TRUE(s.trap_link);
    EXPECT_TRUE(s.region_sync);
    EXPECT_EQ(s.no_equip_load, options::NoEquipLoadMode::medium());
    EXPECT_TRUE(s.goal_unlock_by_regions);
    EXPECT_TRUE(s.no_weapon_requirements);
    EXPECT_TRUE(s.spell_slot_length);
    EXPECT_TRUE(s.held_level_option);
    EXPECT_TRUE(s.stone_upgrade_armed);
    // The option's 7 is kept as read in upgrade_cost_cap, while regular_stone_cost_cap is limited
    // to 4, the number the log line shows.
    EXPECT_EQ(s.upgrade_cost_cap, 7);
    EXPECT_EQ(s.regular_stone_cost_cap, 4u);
    EXPECT_TRUE(s.auto_upgrade_enabled);
    EXPECT_EQ(s.global_blessing_level, 3u);
    EXPECT_EQ(s.lothe_blessing_cap, 5);

    EXPECT_EQ(deathlink_switch_lines(s).at(0).text, "DeathLink: ENABLED");
    std::vector<std::string> texts;
    for (const auto& line : progression_switch_lines(s)) {
        EXPECT_EQ(line.level, LogLevel::Info);
        texts.push_back(line.target + " " + line.text);
    }
    EXPECT_THAT(
        texts,
        ElementsAre("kestrune_tessary::region goal-gate: unlock policy = regions_completed",
                    "kestrune_tessary::no_weapon_reqs no_weapon_requirements: enabled (runtime param zeroing)",
                    "kestrune_tessary::spell_slot_length spell_slot_length: enabled (all spells normalised to one "
                    "memory slot)",
                    "kestrune_tessary::stone_upgrade stone_auto_upgrade: armed (held-level option on, regular stone "
                    "cost cap 4)",
                    "kestrune_tessary::upgrades auto_upgrade: ENABLED -- raises received weapons to the highest "
                    "equivalent held level across regular (+25) and somber (+10) smithing tracks.",
                    "kestrune_tessary::upgrades global_lothe_blessing: ENABLED"));
}

TEST(FeatureSwitches, PathIntegersAndClamps) {
    struct Case {
        const char* options;
        bool regions_completed;
        bool held_level;
        std::uint32_t stone_cap;
        std::uint32_t blessing;
    };
    // The policy counts only as the integer 1: 2, 1.0, true and "1" leave it off. The stone cap -2
    // becomes 0, and with no flatten_regular_upgrades the value comes from
    // reduce_non_somber_upgrade_cost. A blessing level of 4 or -3 becomes 0 and is not pulled to
    // the nearest level. For auto_upgrade, 18446744073709551615 does not fit a signed 64-bit
    // integer and reads as off.
    const Case cases[] = {
        {R"({"goal_region_unlock_policy":2,"auto_upgrade":1,"flatten_regular_upgrades":-2,"global_lothewood_blessing":4})",
         false, true, 0, 0},
        {R"({"goal_region_unlock_policy":1.0,"auto_upgrade":0.5,"flatten_regular_upgrades":2,"global_lothewood_blessing":1})",
         false, false, 2, 1},
        {R"({"goal_region_unlock_policy":true,"auto_upgrade":true,"reduce_non_somber_upgrade_cost":1,"global_lothewood_blessing":-3})",
         false, false, 1, 0},
        {R"({"goal_region_unlock_policy":"1","auto_upgrade":18446744073709551615,"global_lothewood_blessing":2.0})",
         false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto s = read_feature_switches(with_options(c.options));
        EXPECT_EQ(s.goal_unlock_by_regions, c.regions_completed);
        EXPECT_EQ(s.held_level_option, c.held_level);
        EXPECT_EQ(s.auto_upgrade_enabled, c.held_level);
        EXPECT_EQ(s.regular_stone_cost_cap, c.stone_cap);
        EXPECT_EQ(s.global_blessing_level, c.blessing);
    }
}

TEST(FeatureSwitches, SpellSlotLengthRidesOnAutoEquip) {
    EXPECT_TRUE(read_feature_switches(with_options(R"({"auto_equip":true})")).spell_slot_length);
    EXPECT_FALSE(read_feature_switches(with_options("{}")).spell_slot_length);
}

TEST(FeatureSwitches, BlessingCapTakesAnyIntegerAsThirtyTwoBits) {
    EXPECT_EQ(read_feature_switches(json(R"({"lotheBlessingCap":-2})")).lothe_blessing_cap, -2);
    // 4294967295 is 0xFFFFFFFF, and those 32 bits read as a signed number are -1. The float 3.0
    // gives 0, as does a cap placed inside "options", where this reader does not look.
    EXPECT_EQ(read_feature_switches(json(R"({"lotheBlessingCap":4294967295})")).lothe_blessing_cap, -1);
    EXPECT_EQ(read_feature_switches(json(R"({"lotheBlessingCap":3.0})")).lothe_blessing_cap, 0);
    EXPECT_EQ(read_feature_switches(json(R"({"options":{"lotheBlessingCap":3}})")).lothe_blessing_cap, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(ItemTables, ItemMapCountsBundlesAndGoodsRows) {
    // An item id is goods from 0x40000000 to 0x4FFFFFFF, and the row is what remains above
    // 0x40000000: 1073744824 - 1073741824 = 3000. Entries 102 and 103 test the two ends, and 104
    // lies one past them. Keys may be negative, but "x" is no decimal key and 1.5 no integer.
    const auto slot = json(R"({
        "tyIdsToItemIds": {"100": 1073744824, "101": 268435556, "102": 1073741824, "103": 1342177279,
                           "104": 1342177280, "-5": 2010000, "106": 1.5, "x": 1},
        "itemCounts": {"100": 3, "-5": -1, "7": "2"},
        "armorBundles": {"200": [268435556, 1.5, 2147483648, -1], "201": [], "202": 5, "+203": [1],
                         "203": [2], "204": ["a"]}
    })");
    const auto t = read_item_tables(slot);
    EXPECT_THAT(t.item_map, UnorderedElementsAre(Pair(100, 0x40000BB8), Pair(101, 0x10000064), Pair(102, 0x40000000),
                                                 Pair(103, 0x4FFFFFFF), Pair(104, 0x50000000), Pair(-5, 2010000)));
    EXPECT_THAT(t.item_counts, UnorderedElementsAre(Pair(100, 3), Pair(-5, -1)));
    // In bundle 200 the fraction and 2147483648, one past the signed 32-bit range, fall away. A
    // bundle left without members gets no entry, as 201 and 204 show. "+203" and "203" are the
    // same number, and "203" wins because it comes later in byte order.
    EXPECT_THAT(t.armor_bundles,
                UnorderedElementsAre(Pair(200, ElementsAre(0x10000064, -1)), Pair(203, ElementsAre(2))));
    // Goods row 3000 from its goods id; the protector id and the id past the goods range are not goods.
    EXPECT_THAT(t.protected_goods_rows, UnorderedElementsAre(3000u, 0u, 0x0FFFFFFFu));
}

TEST(ItemTables, AbsentKeysGiveEmptyTables) {
    const auto t = read_item_tables(json(R"({"tyIdsToItemIds":[1],"armorBundles":[[1]]})"));
    EXPECT_THAT(t.item_map, IsEmpty());
    EXPECT_THAT(t.item_counts, IsEmpty());
    EXPECT_THAT(t.armor_bundles, IsEmpty());
    EXPECT_THAT(t.protected_goods_rows, IsEmpty());
}

TEST(ItemTables, GoodsRowsAreAddedToTheCallersSet) {
    std::unordered_set<std::uint32_t> rows = {7};
    // The function adds to the set and does not clear it, so row 7 from another source survives.
    // The protector id and the negative id add nothing.
    goods_rows_of_item_map({{1, 0x40000BB8}, {2, 0x10000064}, {3, -0x40000000LL}}, rows);
    EXPECT_THAT(rows, UnorderedElementsAre(7u, 3000u));
}

// ---------------------------------------------------------------------------------------------

TEST(ClientFlagBand, OnlyTheClientsOwnHundredAndTwentyFlags) {
    // The band is closed at both ends: 75119 - 75000 + 1 = 120 flags. The neighbours 74999 and
    // 75120 fix its edges, and 75097 with 75098 show no break inside.
    for (const auto& [flag, reserved] : std::vector<std::pair<std::uint32_t, bool>>{
             {74999, false}, {75000, true}, {75097, true}, {75098, true}, {75119, true}, {75120, false},
             {0, false}, {0xFFFFFFFFu, false}}) {
        EXPECT_EQ(is_client_reserved_flag(flag), reserved) << flag;
    }
}

TEST(ClientFlagBand, GuardDropsBandFlagsAndReportsOneLinePerKey) {
    ClientFlagGuard guard;
    // filter edits the caller's vector in place and keeps the order of what stays; the three
    // dropped flags are recorded in the order met.
    std::vector<std::uint32_t> grace_flags = {71000, 75000, 71001, 75119, 75005};
    guard.filter("startGraces", grace_flags);
    EXPECT_THAT(grace_flags, ElementsAre(71000u, 71001u));
    EXPECT_TRUE(guard.admit("capitalBurnFlag", 9000));
    // A flag converted from a wider value lands in the band only after conversion to 32 bits.
    EXPECT_FALSE(guard.admit("regionOpenFlags", static_cast<std::uint32_t>(0x1'0000'0000ull + 75010)));
    // The key already has a record, so 75001 joins it although another key was dropped in between.
    EXPECT_FALSE(guard.admit("startGraces", 75001));

    EXPECT_THAT(guard.drops(), ElementsAre(ReservedFlagDrop{"startGraces", {75000, 75119, 75005, 75001}},
                                           ReservedFlagDrop{"regionOpenFlags", {75010}}));
    // There is one line per key, not per flag: five dropped flags under two keys give two lines.
    const auto lines = guard.log_lines("kestrune_tessary::core");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_EQ(lines[0].text,
              "slot_data: `startGraces` names event flag(s) [75000, 75119, 75005, 75001] inside the client's own "
              "band 75000..75119 -- DROPPED (the client keeps its save marker and receipts there; writing them "
              "would corrupt its records)");
    EXPECT_THAT(ClientFlagGuard{}.log_lines("t"), IsEmpty());
}

}  // namespace
}  // namespace ks_logic::slot_data
