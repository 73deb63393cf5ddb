// The slot-data contract: every key the client knows, the shape it must have, and which of the
// two location-resolution profiles it belongs to. The rows below are the contract as the tyworld
// emits it; the tests drive the checks through each row rather than comparing tables.

#include "ks_logic/core/contract.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ks_logic::contract {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::json;

struct TopRow {
    const char* key;
    // Used twice: as the key into shape_samples() and as the shape name expected in the problem
    // text, so it must match both spellings exactly.
    const char* shape;
    // Leads to a MISSING report only when greenfield is also set. locationIdsToKeys is required
    // but not a greenfield key, so leaving it out of a seed reports nothing.
    bool required;
    bool greenfield;
    bool bedrock;
};

// Options have no profile columns: a required sub-key is expected in every options object that
// passes its own shape test.
struct OptionRow {
    const char* key;
    const char* shape;
    bool required;
};

// Rows stand in contract order, which is also the order in which problems are reported. Eight of
// them are both required and greenfield, and minimal_greenfield() carries exactly those eight
// keys. A new key needs a row here, and the count of 88 must then change both in the size
// assertion and in the expected OK log text.
const TopRow kTopRows[] = {
    {"tyIdsToItemIds", "ScalarIntMap", true, true, true},
    {"abilityUnlockItems", "StrMap", false, true, false},
    {"armorBundles", "ListvalIntMap", false, true, false},
    {"locationFlags", "ScalarIntMap", true, true, false},
    {"regionOpenFlags", "ScalarIntMap", true, true, false},
    {"lockHintPlacements", "LockPlacements", false, true, false},
    {"locationRegions", "ListvalIntMap", false, true, false},
    {"regionCoarseKeys", "StrMap", false, true, false},
    {"unobtainableLocations", "IntList", false, true, false},
    {"options", "OptionsDict", true, true, false},
    {"regionSphereTargets", "ScalarIntMap", false, true, false},
    {"regionSphereTargetRanges", "TripleList", false, true, false},
    {"lotheBlessingCap", "Int", false, true, false},
    {"dlcLothewoodFloorRanges", "TripleList", false, true, false},
    {"requiresClientFeatures", "StrList", false, true, false},
    {"dlcRegionBuckets", "IntList", false, true, false},
    {"completionScalingBasis", "Int", false, true, false},
    {"areaLockFlags", "TripleList", false, true, true},
    {"lockRevealFlags", "ListvalIntMap", false, true, true},
    {"capitalBurnFlag", "Int", false, true, false},
    {"capitalBurnDoneFlag", "Int", false, true, false},
    {"capitalAshenPlayRegions", "IntList", false, true, false},
    {"capitalRoyalPlayRegions", "IntList", false, true, false},
    {"capitalWorldBurnFlag", "Int", false, true, false},
    {"capitalPreBurnFlag", "Int", false, true, false},
    {"capitalReleaseRows", "TripleList", false, true, false},
    {"graceAttunement", "Any", false, true, false},
    {"regionGraces", "ListvalIntMap", false, true, true},
    {"runeGatedGraces", "ListvalIntMap", false, true, false},
    {"greatRuneItemIds", "IntList", false, true, false},
    {"startRegion", "Str", true, true, false},
    {"startGraces", "IntList", false, true, true},
    {"startItems", "IntList", false, true, true},
    {"uniqueStartGrants", "PairList", false, true, false},
    {"reveal_all_maps", "Bool", false, true, true},
    {"progressionSurfaceLocations", "IntList", false, true, false},
    {"bingoBoard", "Any", false, true, false},
    {"goalLocations", "IntList", true, true, true},
    {"goalRequiredItems", "StrList", false, true, false},
    {"checkItemFlags", "ListvalIntMap", false, true, true},
    {"shopRowFlags", "ScalarIntMap", false, true, true},
    {"checkLotBlankMap", "ListvalIntMap", false, true, false},
    {"checkLotBlankEnemy", "ListvalIntMap", false, true, false},
    {"checkLotBlank", "ListvalIntMap", false, true, false},
    {"checkLotZeroMap", "ListvalIntMap", false, true, false},
    {"checkLotZeroEnemy", "ListvalIntMap", false, true, false},
    {"tyPlaceholderGoods", "Int", false, true, false},
    {"enemyDropRoll", "ListvalIntMap", false, true, false},
    {"mineMaterialRoll", "ScalarIntMap", false, true, false},
    {"shopInfiniteStock", "ListvalIntMap", false, true, false},
    {"shopRunePrices", "ScalarIntMap", false, true, false},
    {"shopPreviewGoods", "ScalarIntMap", false, true, true},
    {"gatestoneVendorRow", "Int", false, true, false},
    {"dungeonSweepFlags", "ListvalIntMap", false, true, true},
    {"dungeonSweeps", "Any", false, false, true},
    {"sweepLockGates", "StrMap", false, true, true},
    {"progressiveGrants", "NestedGrants", false, true, true},
    {"flaskLadder", "FlaskLadder", false, true, false},
    {"death_link", "BoolOrInt", false, true, true},
    {"no_weapon_requirements", "BoolOrInt", false, true, true},
    {"enable_dlc", "BoolOrInt", false, true, true},
    {"completion_scaling", "IntOrBool", false, true, false},
    {"completion_scaling_floor", "Number", false, true, false},
    {"profile", "Str", true, true, true},
    {"versions", "Str", true, true, false},
    {"world_logic", "Str", false, true, false},
    {"region_count", "Any", false, true, false},
    {"ending_condition", "Any", false, true, false},
    {"great_runes_required", "Any", false, true, false},
    {"great_rune_items", "StrList", false, true, false},
    {"bossLocations", "Any", false, true, false},
    {"bossLockItems", "Any", false, true, false},
    {"filler_foreign_localized", "Any", false, true, false},
    {"pool_builder", "Any", false, true, false},
    {"pool_builder_juice_added", "Any", false, true, false},
    {"pool_builder_intensity_floor", "Any", false, true, false},
    {"pool_builder_juice_candidates", "Any", false, true, false},
    {"pool_builder_juice_pct", "Any", false, true, false},
    {"locationIdsToKeys", "Any", true, false, true},
    {"itemCounts", "Any", false, true, true},
    {"naturalKeyTriggers", "Any", false, true, true},
    {"lockGrantItems", "Any", false, false, true},
    {"randomStartDoneFlag", "Any", false, false, true},
    {"randomStartWarpFlag", "Any", false, false, true},
    {"randomStartAreaId", "Any", false, false, true},
    {"randomStartGraceId", "Any", false, false, true},
    {"fogWalls", "Any", false, false, true},
    {"fogWallDebug", "Any", false, false, true},
};

// The eight required rows match the eight sub-keys in minimal_greenfield(). If a row becomes
// required, that seed needs the sub-key too, or the tests which expect a clean report will fail.
const OptionRow kOptionRows[] = {
    {"dungeon_sweep", "Int", false},
    {"required_boss_flags", "IntList", false},
    {"tobbin_hatling", "BoolOrInt", false},
    {"tobbin_dashling_movement", "BoolOrInt", false},
    {"tobbin_spraypack", "BoolOrInt", false},
    {"tobbin_stat_upgrades", "BoolOrInt", false},
    {"tobbin_mode", "BoolOrInt", false},
    {"death_link", "BoolOrInt", true},
    {"death_link_amnesty_inbound", "Int", false},
    {"death_link_amnesty_outbound", "Int", false},
    {"trap_link", "BoolOrInt", false},
    {"enable_dlc", "BoolOrInt", true},
    {"no_weapon_requirements", "BoolOrInt", true},
    {"completion_scaling", "IntOrBool", true},
    {"completion_scaling_floor", "Number", true},
    {"completion_scaling_ceiling", "Number", false},
    {"global_lothewood_blessing", "Int", true},
    {"auto_upgrade", "Int", true},
    {"auto_upgrade_from_stones", "BoolOrInt", false},
    {"auto_equip", "BoolOrInt", false},
    {"reveal_sweep_boss_names", "BoolOrInt", false},
    {"goal_region_unlock_policy", "Int", false},
    {"no_equip_load", "IntOrBool", false},
    {"no_fall_damage", "BoolOrInt", false},
    {"merchant_bells_on_talk", "BoolOrInt", false},
    {"flatten_regular_upgrades", "Int", true},
    {"locked_abilities", "StrList", false},
    {"coop_difficulty", "Int", false},
    {"scale_rune_rewards", "Int", false},
    {"region_sync", "BoolOrInt", false},
};

// One value of each shape that passes and one that fails ("Any" has no failing value).
struct ShapeSample {
    // JSON text rather than a parsed value, so that each use parses its own copy.
    const char* good;
    // Null when no JSON value can fail the shape. Check for null before parsing it, as the
    // top-level test does; the options test does not check, because none of its rows uses "Any".
    const char* bad;
};

// Looked up with at(), so a row whose shape name has no sample throws and fails its test instead
// of being skipped. Several bad values sit right beside the accepted ones: 1.0 is no Int because
// it parses as a floating-point number although it is whole, 2 is no BoolOrInt because among
// integers just 0 and 1 pass, and player 0 is refused where player 1 is accepted.
const std::map<std::string, ShapeSample>& shape_samples() {
    static const std::map<std::string, ShapeSample> samples = {
        {"Any", {R"({"x":[1,"y"]})", nullptr}},
        {"Bool", {"false", "1"}},
        {"BoolOrInt", {"1", "2"}},
        {"FlaskLadder", {R"([{"charges":3,"potency":-1}])", R"([{"charges":3}])"}},
        {"Int", {"-5", "1.0"}},
        {"IntList", {"[1,-2,18446744073709551615]", R"([1,"2"])"}},
        {"IntOrBool", {"7", R"("7")"}},
        {"ListvalIntMap", {R"({"a":[1,2],"b":[]})", R"({"a":1})"}},
        {"LockPlacements", {R"({"A":{"player":1,"location":5}})", R"({"A":{"player":0,"location":5}})"}},
        {"NestedGrants", {R"({"x":[{"noop":true}]})", R"({"x":[{"goods":5,"flags":[]}]})"}},
        {"Number", {"0.5", R"("0.5")"}},
        {"OptionsDict", {"{}", "[]"}},
        {"PairList", {"[[1,2]]", "[[1,2,3]]"}},
        {"ScalarIntMap", {R"({"1":2})", R"({"1":"2"})"}},
        {"Str", {R"("x")", "1"}},
        {"StrList", {R"(["a"])", R"(["a",1])"}},
        {"StrMap", {R"({"a":"b"})", R"({"a":1})"}},
        {"TripleList", {"[[1,2,3]]", "[[1,2]]"}},
    };
    return samples;
}

// A greenfield seed carrying exactly the required keys, each in good shape.
boost::json::value minimal_greenfield() {
    // The baseline that the other tests alter by one or more edits. It gives an empty report by
    // itself, so whatever a test finds in the report comes from its own edit. Adding an optional
    // key here would weaken the row tests, since erasing that key would then no longer be the same
    // as never sending it.
    return json(R"({
        "tyIdsToItemIds": {"1": 1073741924},
        "locationFlags": {"100": 7000},
        "regionOpenFlags": {"Fenmarch": 8000},
        "options": {"death_link": 0, "enable_dlc": true, "no_weapon_requirements": 0,
                    "completion_scaling": false, "completion_scaling_floor": 0.5,
                    "global_lothewood_blessing": 0, "auto_upgrade": 0, "flatten_regular_upgrades": 0},
        "startRegion": "Fenmarch",
        "goalLocations": [100],
        "profile": "greenfield",
        "versions": "contract/189fbb37 tyworld/1.0.0"
    })");
}

TEST(ContractCheck, MinimalGreenfieldSeedFitsAndLogsOk) {
    const auto report = check_slot_data(minimal_greenfield());
    EXPECT_TRUE(report.empty()) << ::testing::PrintToString(report);
    const auto lines = contract_log_lines(report);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    // The 88 is the number of rows in the contract, not of keys found: this seed holds only eight
    // top-level keys.
    EXPECT_EQ(lines[0].text, "contract: slot_data OK (88 keys checked)");
}

TEST(ContractCheck, EveryTopLevelRowIsCheckedByItsShapeAndRequiredFlag) {
    // Ties the table to the number in the OK log line, so that a row dropped from it cannot pass
    // unnoticed as a key that is simply no longer tested.
    ASSERT_EQ(std::size(kTopRows), 88u);
    for (const auto& row : kTopRows) {
        SCOPED_TRACE(row.key);
        const auto& sample = shape_samples().at(row.shape);

        auto absent = minimal_greenfield();
        // Erasing a key that is not there does nothing, so for an optional row this step just
        // confirms that the seed is complete without the key.
        absent.as_object().erase(row.key);
        const auto missing = check_slot_data(absent);
        if (row.required && row.greenfield) {
            // ElementsAre demands exactly one problem. For "options" this also shows that a
            // missing object is not followed by complaints about its required sub-keys.
            EXPECT_THAT(missing, ElementsAre(std::string("MISSING required key '") + row.key + "'"));
        } else {
            EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
        }

        // The good OptionsDict sample is {}, which has the right shape but lacks the eight
        // required sub-keys, so the report would not be empty. The sub-keys have their own test.
        if (std::string(row.key) != "options") {
            auto good = minimal_greenfield();
            // operator[] inserts the key if it is absent and replaces its value otherwise, so one
            // statement serves both required and optional rows.
            good.as_object()[row.key] = json(sample.good);
            EXPECT_TRUE(check_slot_data(good).empty());
        }

        // Rows of shape "Any" end here, because no value could break them.
        if (sample.bad != nullptr) {
            auto bad = minimal_greenfield();
            bad.as_object()[row.key] = json(sample.bad);
            const auto report = check_slot_data(bad);
            if (row.greenfield) {
                // A required key with a bad value is reported as SHAPE only, never as MISSING as
                // well.
                EXPECT_THAT(report, ElementsAre(std::string("SHAPE '") + row.key + "' expected " + row.shape));
            } else {
                EXPECT_TRUE(report.empty()) << "keys of the other contract alone are never reported";
            }
        }
    }
}

TEST(ContractCheck, EveryOptionsRowIsCheckedByItsShapeAndRequiredFlag) {
    ASSERT_EQ(std::size(kOptionRows), 30u);
    for (const auto& row : kOptionRows) {
        SCOPED_TRACE(row.key);
        const auto& sample = shape_samples().at(row.shape);

        auto absent = minimal_greenfield();
        // The edit is made inside the nested object, so the top-level keys stay in good shape and
        // the report can only concern the sub-key.
        absent.as_object()["options"].as_object().erase(row.key);
        const auto missing = check_slot_data(absent);
        if (row.required) {
            EXPECT_THAT(missing, ElementsAre(std::string("MISSING required sub-key 'options.") + row.key + "'"));
        } else {
            EXPECT_TRUE(missing.empty());
        }

        auto good = minimal_greenfield();
        // Needs no exception like the one for "options" above, since none of these rows holds an
        // object with required keys of its own.
        good.as_object()["options"].as_object()[row.key] = json(sample.good);
        EXPECT_TRUE(check_slot_data(good).empty());

        auto bad = minimal_greenfield();
        bad.as_object()["options"].as_object()[row.key] = json(sample.bad);
        // Sub-key problems carry the "options." prefix. It matters for names such as death_link
        // and enable_dlc, which exist at the top level too and would otherwise give the same text.
        EXPECT_THAT(check_slot_data(bad),
                    ElementsAre(std::string("SHAPE 'options.") + row.key + "' expected " + row.shape));
    }
}

// The edits are made out of order on purpose, so the expected order can only come from the
// checker. All top-level problems come first, by row, and sub-key problems follow as a group:
// "versions" in row 65 is listed before options.death_link, although "options" itself is row 10.
TEST(ContractCheck, ProblemsComeInContractOrderAndAreLoggedAsWarnings) {
    auto slot = minimal_greenfield();
    auto& obj = slot.as_object();
    obj.erase("versions");                        // row 65, required
    obj["lotheBlessingCap"] = json("\"high\"");  // row 13
    obj.erase("tyIdsToItemIds");                  // row 1, required
    // The value has to be 2 to fail, since 0, 1, true and false are all accepted as BoolOrInt.
    obj["options"].as_object()["death_link"] = 2;
    obj["options"].as_object().erase("auto_upgrade");
    const auto report = check_slot_data(slot);
    EXPECT_THAT(report, ElementsAre("MISSING required key 'tyIdsToItemIds'", "SHAPE 'lotheBlessingCap' expected Int",
                                    "MISSING required key 'versions'", "SHAPE 'options.death_link' expected BoolOrInt",
                                    "MISSING required sub-key 'options.auto_upgrade'"));
    const auto lines = contract_log_lines(report);
    // Each problem becomes one warning with the prefix "contract: ", in report order. The summary
    // line appears only for an empty report, so there are five lines here, not six.
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, LogLevel::Warn);
        EXPECT_EQ(line.target, "kestrune_tessary::core");
    }
    EXPECT_EQ(lines[0].text, "contract: MISSING required key 'tyIdsToItemIds'");
}

// Any other kind of root is handled like an object without keys. The result is the eight required
// greenfield keys in row order, with no shape errors and no sub-key lines, because there is no
// options object to look into.
TEST(ContractCheck, SlotDataThatIsNotAnObjectMissesEveryRequiredGreenfieldKey) {
    for (const char* text : {"[]", "null", "\"x\"", "3"}) {
        SCOPED_TRACE(text);
        EXPECT_THAT(check_slot_data(json(text)),
                    ElementsAre("MISSING required key 'tyIdsToItemIds'", "MISSING required key 'locationFlags'",
                                "MISSING required key 'regionOpenFlags'", "MISSING required key 'options'",
                                "MISSING required key 'startRegion'", "MISSING required key 'goalLocations'",
                                "MISSING required key 'profile'", "MISSING required key 'versions'"));
    }
}

TEST(ContractCheck, OptionsThatAreNotAnObjectAreReportedOnceWithoutSubKeys) {
    auto slot = minimal_greenfield();
    // A list could never hold the sub-keys, so eight more MISSING lines would only repeat the one
    // real problem.
    slot.as_object()["options"] = json("[1]");
    EXPECT_THAT(check_slot_data(slot), ElementsAre("SHAPE 'options' expected OptionsDict"));
}

TEST(ContractCheck, NullIsTestedLikeAnyOtherValueAndUnknownKeysAreIgnored) {
    auto slot = minimal_greenfield();
    // Null counts as a present value: the report says SHAPE, not MISSING. The same null passes for
    // graceAttunement, because "Any" takes every value.
    slot.as_object()["startRegion"] = nullptr;
    slot.as_object()["graceAttunement"] = nullptr;  // Any
    slot.as_object()["someFutureKey"] = 1;
    slot.as_object()["options"].as_object()["some_future_option"] = "x";
    EXPECT_THAT(check_slot_data(slot), ElementsAre("SHAPE 'startRegion' expected Str"));
}

// The declared profile does not switch the rule set. Even with "profile" set to "bedrock" and the
// bedrock key locationIdsToKeys present, the seed is still measured against the greenfield rows,
// so locationFlags remains required. This test pins that behaviour down; a change that selects
// rows by profile would have to revise it.
TEST(ContractCheck, BedrockSeedWithoutLocationFlagsIsStillToldItIsMissing) {
    auto slot = minimal_greenfield();
    slot.as_object().erase("locationFlags");
    slot.as_object()["profile"] = "bedrock";
    slot.as_object()["locationIdsToKeys"] = json(R"({"1":"a"})");
    const auto lines = contract_log_lines(check_slot_data(slot));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "contract: MISSING required key 'locationFlags'");
}

// ---------------------------------------------------------------------------------------------

struct ShapeCase {
    SlotDataShape shape;
    const char* value;
    // Whether check_key_shape accepts the parsed value, judged alone, without a key name or a
    // required flag.
    bool passes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ShapeCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << to_string(c.shape) << " " << c.value;
}

// Holds no state; it exists so that each ShapeCase runs and fails as a test of its own.
class KeyShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(KeyShape, AcceptsExactlyItsValues) {
    const auto& c = GetParam();
    // The text is parsed first, so the JSON spelling decides the number type: "1e3" becomes a
    // floating-point value and fails Int, while 18446744073709551615 becomes an unsigned 64-bit
    // integer and passes.
    EXPECT_EQ(check_key_shape(c.shape, json(c.value)), c.passes) << to_string(c.shape) << " " << c.value;
}

// Two shapes need care. LockPlacements takes a non-empty name with exactly player and location;
// location must be from 1 to 9223372036854775807, and one more fails. NestedGrants takes a few
// fixed combinations: "noop" true by itself, a non-empty "flags" by itself, "goods" with "flags"
// and "consumed", or "goodsList" with "flags". Mixtures fail, such as "flags" with "consumed" but
// no "goods". FlaskLadder is looser and lets an extra field pass.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyShape,
    ::testing::Values(
        ShapeCase{SlotDataShape::Any, "null", true},
        ShapeCase{SlotDataShape::Bool, "true", true}, ShapeCase{SlotDataShape::Bool, "0", false},
        ShapeCase{SlotDataShape::BoolOrInt, "0", true}, ShapeCase{SlotDataShape::BoolOrInt, "true", true},
        ShapeCase{SlotDataShape::BoolOrInt, "-1", false}, ShapeCase{SlotDataShape::BoolOrInt, "1.0", false},
        ShapeCase{SlotDataShape::FlaskLadder, "[]", true},
        ShapeCase{SlotDataShape::FlaskLadder, R"([{"charges":1,"potency":2,"extra":"x"}])", true},
        ShapeCase{SlotDataShape::FlaskLadder, "[5]", false},
        ShapeCase{SlotDataShape::FlaskLadder, R"([{"charges":1,"potency":2.5}])", false},
        ShapeCase{SlotDataShape::Int, "18446744073709551615", true}, ShapeCase{SlotDataShape::Int, "-9223372036854775808", true},
        ShapeCase{SlotDataShape::Int, "1e3", false},
        ShapeCase{SlotDataShape::IntList, "[]", true}, ShapeCase{SlotDataShape::IntList, "[[1]]", false},
        ShapeCase{SlotDataShape::IntOrBool, "false", true}, ShapeCase{SlotDataShape::IntOrBool, "-3", true},
        ShapeCase{SlotDataShape::IntOrBool, "0.0", false},
        ShapeCase{SlotDataShape::ListvalIntMap, "{}", true}, ShapeCase{SlotDataShape::ListvalIntMap, R"({"a":[1.5]})", false},
        ShapeCase{SlotDataShape::LockPlacements, "{}", true},
        ShapeCase{SlotDataShape::LockPlacements, R"({"A":{"player":1,"location":5,"x":0}})", false},
        ShapeCase{SlotDataShape::LockPlacements, R"({"":{"player":1,"location":5}})", false},
        ShapeCase{SlotDataShape::LockPlacements, R"({"A":{"player":1,"location":0}})", false},
        ShapeCase{SlotDataShape::LockPlacements, R"({"A":{"player":1,"location":9223372036854775808}})", false},
        ShapeCase{SlotDataShape::LockPlacements, R"({"A":{"player":1,"location":9223372036854775807}})", true},
        ShapeCase{SlotDataShape::LockPlacements, R"({"A":{"player":1,"place":5}})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"flags":["x"]}]})", true},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"goods":5,"flags":[],"consumed":false}]})", true},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"noop":true,"flags":[]}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"noop":false}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"flags":[]}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"flags":[1],"consumed":true}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"goods":5,"flags":["a"],"consumed":true}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"goods":5.0,"flags":[],"consumed":true}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"goodsList":[1],"flags":[2]}]})", true},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[{"goodsList":[1]}]})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":{"flags":[1]}})", false},
        ShapeCase{SlotDataShape::NestedGrants, R"({"x":[]})", true},
        ShapeCase{SlotDataShape::Number, "0.5", true}, ShapeCase{SlotDataShape::Number, "-7", true},
        ShapeCase{SlotDataShape::Number, "true", false},
        ShapeCase{SlotDataShape::OptionsDict, R"({"a":null})", true},
        ShapeCase{SlotDataShape::PairList, "[]", true}, ShapeCase{SlotDataShape::PairList, "[[1,0.5]]", false},
        ShapeCase{SlotDataShape::PairList, "[1,2]", false},
        ShapeCase{SlotDataShape::ScalarIntMap, R"({"a":[1]})", false},
        ShapeCase{SlotDataShape::Str, R"("")", true},
        ShapeCase{SlotDataShape::StrList, "[]", true},
        ShapeCase{SlotDataShape::StrMap, R"({"a":null})", false},
        ShapeCase{SlotDataShape::TripleList, "[[1,2,3],[4,5,6]]", true},
        ShapeCase{SlotDataShape::TripleList, "[[1,2,3,4]]", false}));

}  // namespace
}  // namespace ks_logic::contract
