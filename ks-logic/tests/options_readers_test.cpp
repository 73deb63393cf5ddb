// The option readers: every accepted form, the default for everything else, and the clamps.

#include "ks_logic/core/options.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

namespace ks_logic::options {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::Pair;
using test::json;
using test::with_options;

// The flag rule, through every boolean reader.
struct FlagCase {
    // The text is pasted into the JSON as it stands, so a string value must bring its own quotes:
    // "1" with quotes is a string, a bare 1 is an integer.
    const char* value;  // JSON text of the option; nullptr leaves it out
    bool on;
};

// A flag is on for true and for non-zero integers that fit a signed 64-bit value.
// 9223372036854775807 still fits and is on, while one more is parsed as unsigned and reads as off.
// Doubles are off even when whole, so 1.0 differs from 1.
const FlagCase kFlagCases[] = {
    {"true", true},
    {"false", false},
    {"1", true},
    {"-1", true},
    {"9223372036854775807", true},
    {"9223372036854775808", false},
    {"18446744073709551615", false},
    {"0", false},
    {"1.0", false},
    {"0.5", false},
    {R"("yes")", false},
    {R"("1")", false},
    {"null", false},
    {"[1]", false},
    {R"({"on":true})", false},
    {nullptr, false},
};

// Crosses 11 reader rows with 16 values, so a reader that strays from the shared rule fails under
// its own key.
TEST(FlagRule, EveryBooleanReaderFollowsIt) {
    // std::function lets plain functions and lambdas share one table. no_weapon_requirements
    // appears twice because it answers to two keys; each row sets just one of them, so the other
    // key is missing and can't turn the result on.
    const std::pair<const char*, std::function<bool(const boost::json::value&)>> readers[] = {
        {"death_link", death_link},
        {"trap_link", trap_link},
        {"region_sync", region_sync},
        {"auto_equip", auto_equip},
        {"no_fall_damage", no_fall_damage},
        {"merchant_bells_on_talk", merchant_bells_on_talk},
        {"enable_dlc", enable_dlc},
        {"auto_upgrade_from_stones", [](const auto& s) { return read_flag(s, "auto_upgrade_from_stones"); }},
        {"reveal_sweep_boss_names", [](const auto& s) { return read_flag(s, "reveal_sweep_boss_names"); }},
        {"no_weapon_requirements", no_weapon_requirements},
        {"remove_weapon_and_spell_requirements", no_weapon_requirements},
    };
    for (const auto& [key, reader] : readers) {
        for (const auto& c : kFlagCases) {
            // The null check has to come before formatting, because fmt throws on a null C string.
            SCOPED_TRACE(fmt::format("{} = {}", key, c.value ? c.value : "(missing)"));
            // Doubled braces are fmt's escape for literal ones: key trap_link with value 1 becomes
            // {"trap_link":1}. The missing case uses an empty options object, not a slot without
            // one.
            const auto slot =
                c.value ? with_options(fmt::format(R"({{"{}":{}}})", key, c.value)) : with_options("{}");
            EXPECT_EQ(reader(slot), c.on);
        }
    }
}

TEST(FlagRule, NoOptionsObjectMeansOff) {
    // The key counts only inside an object named options. An array around that object, a null, a
    // slot that is itself an array and a key at the top level all read as off.
    for (const char* slot : {"{}", R"({"options":[{"trap_link":true}]})", R"({"options":null})", "[]",
                             R"({"trap_link":true})"}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(trap_link(json(slot)));
    }
}

// The two keys combine as a logical or. An explicit false under the first doesn't veto the second,
// and the second still follows the flag rule, so "yes" leaves the result off.
TEST(NoWeaponRequirements, OlderKeyIsConsultedWheneverTheFirstIsOff) {
    EXPECT_TRUE(no_weapon_requirements(
        with_options(R"({"no_weapon_requirements":false,"remove_weapon_and_spell_requirements":true})")));
    EXPECT_TRUE(no_weapon_requirements(
        with_options(R"({"no_weapon_requirements":1,"remove_weapon_and_spell_requirements":false})")));
    EXPECT_FALSE(no_weapon_requirements(
        with_options(R"({"no_weapon_requirements":0,"remove_weapon_and_spell_requirements":"yes"})")));
}

// A non-zero signed integer under the first key is the cap itself, unclamped, so -2 and 7 pass
// through. Otherwise the second key is read as a flag and yields 1 or 0. For example, 2.0 is no
// integer, so the reader falls to the switch, where 5 merely means on and the cap is 1.
TEST(UpgradeCostCap, FirstNonZeroIntegerElseTheOlderSwitch) {
    struct Case {
        const char* options;
        std::int64_t cap;
    };
    // The first key takes no booleans, unlike the flag readers: true alone gives 0, as does an
    // integer too large for signed 64 bits.
    const Case cases[] = {
        {R"({"flatten_regular_upgrades":0,"reduce_non_somber_upgrade_cost":true})", 1},
        {R"({"flatten_regular_upgrades":3,"reduce_non_somber_upgrade_cost":true})", 3},
        {R"({"flatten_regular_upgrades":3,"reduce_non_somber_upgrade_cost":false})", 3},
        {R"({"flatten_regular_upgrades":-2})", -2},
        {R"({"flatten_regular_upgrades":7})", 7},
        {R"({"flatten_regular_upgrades":2.0,"reduce_non_somber_upgrade_cost":5})", 1},
        {R"({"flatten_regular_upgrades":9223372036854775808})", 0},
        {R"({"flatten_regular_upgrades":true})", 0},
        {R"({"reduce_non_somber_upgrade_cost":0})", 0},
        {"{}", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(upgrade_cost_cap(with_options(c.options)), c.cap);
    }
}

// Signed integers are clamped, 12 to 9 and -3 to 0, but a value of another type becomes 0 without
// rounding, so 3.0 is 0. 9223372036854775808 also gives 0 and not 9, since it doesn't fit the
// signed type.
TEST(CoopDifficulty, ClampedToZeroThroughNine) {
    struct Case {
        const char* value;
        std::uint32_t difficulty;
    };
    const Case cases[] = {{"12", 9}, {"9", 9}, {"4", 4}, {"0", 0}, {"-3", 0}, {"2.5", 0}, {"3.0", 0},
                          {"9223372036854775808", 0}, {R"("5")", 0}, {"true", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(coop_difficulty(with_options(fmt::format(R"({{"coop_difficulty":{}}})", c.value))), c.difficulty);
    }
    EXPECT_EQ(coop_difficulty(json("{}")), 0u);
}

// Out-of-range periods fall back to 1 and are not clamped to the nearest end: 4294967295 is kept,
// but 4294967296 becomes 1.
TEST(DeathLinkAmnestyReader, EachPeriodIsOneToMaxU32ElseOne) {
    struct Case {
        const char* value;
        std::uint32_t period;
    };
    const Case cases[] = {{"5", 5},   {"1", 1},    {"0", 1},          {"4294967295", 4294967295u},
                          {"4294967296", 1}, {"-3", 1}, {"2.0", 1}, {R"("3")", 1}, {"null", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each direction is set alone, so the 1 expected in the other field proves the two keys
        // aren't mixed up.
        const auto in = death_link_amnesty(with_options(fmt::format(R"({{"death_link_amnesty_inbound":{}}})", c.value)));
        EXPECT_EQ(in, (DeathLinkAmnesty{c.period, 1}));
        const auto out = death_link_amnesty(with_options(fmt::format(R"({{"death_link_amnesty_outbound":{}}})", c.value)));
        EXPECT_EQ(out, (DeathLinkAmnesty{1, c.period}));
    }
    EXPECT_EQ(death_link_amnesty(json("{}")), (DeathLinkAmnesty{1, 1}));
}

// Only the ends are trimmed, so " jump" matches and "ju mp" doesn't. The index doubles as the bit
// position in the masks tested below.
TEST(AbilityNames, TrimmedCaseInsensitiveEightNames) {
    struct Case {
        const char* name;
        int index;  // -1: no ability
    };
    const Case cases[] = {{"jump", 0}, {"crouch", 1}, {"roll", 2}, {"r1", 3}, {"r2", 4},    {"l1", 5},
                          {"l2", 6},   {"heal", 7},   {" jump", 0}, {"ROLL\t", 2}, {"Heal", 7}, {"dash", -1},
                          {"", -1},    {"ju mp", -1}, {"l3", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto index = ability_index(c.name);
        // The sentinel must be handled before the cast, which would turn -1 into 4294967295.
        if (c.index < 0) {
            EXPECT_FALSE(index.has_value());
        } else {
            EXPECT_EQ(index, static_cast<unsigned>(c.index));
        }
    }
}

TEST(LockedAbilities, BitsOfTheNamedAbilities) {
    // jump is bit 0 and roll is bit 2, giving 0b101. The unknown name and the number are skipped
    // without discarding the rest of the list.
    EXPECT_EQ(locked_abilities(with_options(R"({"locked_abilities":[" jump","ROLL","fly",3]})")), 0b101u);
    // heal sets bit 7 and l2 bit 6. Naming heal twice sets the same bit again, so duplicates
    // change nothing.
    EXPECT_EQ(locked_abilities(with_options(R"({"locked_abilities":["heal","heal","l2"]})")), 0b1100'0000u);
    EXPECT_EQ(locked_abilities(with_options(R"({"locked_abilities":[]})")), 0u);
    EXPECT_EQ(locked_abilities(with_options(R"({"locked_abilities":"jump"})")), 0u);
    EXPECT_EQ(locked_abilities(json("{}")), 0u);
}

// Keys are signed 64-bit decimals with an optional sign. An entry is dropped by itself when its
// key is empty, a bare sign, not a number or out of range, or when its value isn't a known ability
// name. "+42" with heal becomes 42 mapped to 1 << 7.
TEST(AbilityUnlockItems, DecimalKeysToOneAbilityBit) {
    const auto slot = json(R"({"abilityUnlockItems":{
        "+42": "heal", "-7": "r1", "jump": "jump", "8": "fly", "9": 3, "": "roll", "+": "roll",
        "9223372036854775808": "roll", "-9223372036854775808": "crouch"}})");
    EXPECT_THAT(ability_unlock_items(slot),
                UnorderedElementsAre(Pair(42, 0b1000'0000), Pair(-7, 0b1000),
                                     Pair(std::numeric_limits<std::int64_t>::min(), 0b10)));
    // The table must be an object at the top level of the slot; an array, or the same table nested
    // under options, yields nothing.
    EXPECT_THAT(ability_unlock_items(json(R"({"abilityUnlockItems":[1]})")), IsEmpty());
    EXPECT_THAT(ability_unlock_items(json(R"({"options":{"abilityUnlockItems":{"1":"jump"}}})")), IsEmpty());
}

TEST(AbilityUnlockItems, TheLaterKeyInByteOrderWinsForOneNumber) {
    // "+5" sorts before "05", which sorts before "5".
    const auto slot = json(R"({"abilityUnlockItems":{"5":"jump","+5":"roll","05":"heal"}})");
    // All three keys parse to 5 and a later one overwrites an earlier one. Byte order visits "5"
    // last, so jump wins with bit 0 although it is written first in the JSON.
    EXPECT_THAT(ability_unlock_items(slot), UnorderedElementsAre(Pair(5, 0b1)));
}

// Integers other than 0, 1 and 2 are kept as unknown together with their value, so they stay
// distinct from off. Zero, doubles, strings, null and integers beyond the signed range are off.
TEST(NoEquipLoad, ModesByValue) {
    struct Case {
        const char* value;
        NoEquipLoadMode mode;
    };
    const Case cases[] = {
        {"true", NoEquipLoadMode::light()},        {"1", NoEquipLoadMode::light()},
        {"2", NoEquipLoadMode::medium()},          {"3", NoEquipLoadMode::unknown(3)},
        {"-1", NoEquipLoadMode::unknown(-1)},      {"false", NoEquipLoadMode::off()},
        {"0", NoEquipLoadMode::off()},             {"2.0", NoEquipLoadMode::off()},
        {"1.0", NoEquipLoadMode::off()},           {R"("2")", NoEquipLoadMode::off()},
        {"null", NoEquipLoadMode::off()},          {"9223372036854775808", NoEquipLoadMode::off()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(no_equip_load(with_options(fmt::format(R"({{"no_equip_load":{}}})", c.value))), c.mode);
    }
    EXPECT_EQ(no_equip_load(json("{}")), NoEquipLoadMode::off());
}

}  // namespace
}  // namespace ks_logic::options
