// The client-feature handshake: which declared features this build lacks, which of the features
// it has actually armed, and what the player and the log are told about the difference.

#include "ks_logic/core/contract.hpp"
#include "ks_logic/core/feature_handshake.hpp"

#include "slot_data_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ks_logic::feature_handshake {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::json;
using Strings = std::vector<std::string>;

// The supported ids, in the order the arm table evaluates them.
const Strings kArmOrder = {
    "bingo_v1", "bingo_board_sizes_v1", "bingo_e1_v1", "bingo_e2_v1", "bingo_manual_v1", "bingo_e3_v1",
    "bingo_unique_checks_v1", "bingo_full_predicates_v1", "scaling_ceiling", "auto_equip", "stone_auto_upgrade",
    "dlc_blessing_catchup", "rune_reward_scaling", "grace_attunement", "merchant_bells_on_talk",
    "no_equip_load_roll", "spawn_traps", "blackout", "trap_link", "region_sync", "death_link_amnesty",
    "armor_bundles", "region_completion_goal_gate", "shop_preview_fmg_insert", "ability_unlock",
    "reveal_sweep_boss_names", "tobbin_capabilities_v1", "tobbin_regression_v1", "tobbin_stats_v1",
    "tobbin_spraypack_v1", "tobbin_hatling_v1", "tobbin_dashling_movement_v1", "required_bosses_v1"};

// Elements that are not strings are skipped one by one without spoiling the rest of the list, and
// a repeated id is kept, so later counts reflect what the seed really sent. A bare string in place
// of the list is not taken as a list of one.
TEST(RequiredFeatures, ReadsTheStringElementsInOrder) {
    EXPECT_THAT(contract::read_required_features(
                    json(R"({"requiresClientFeatures":["trap_link", 3, null, "trap_link", ["x"], "bingo_v1"]})")),
                ElementsAre("trap_link", "trap_link", "bingo_v1"));
    EXPECT_THAT(contract::read_required_features(json(R"({"requiresClientFeatures":"bingo_v1"})")), IsEmpty());
    EXPECT_THAT(contract::read_required_features(json(R"({})")), IsEmpty());
    EXPECT_THAT(contract::read_required_features(json(R"(["bingo_v1"])")), IsEmpty());
}

TEST(RequiredFeatures, EverySupportedIdIsKnownAndNothingElse) {
    EXPECT_THAT(contract::unsupported_features(kArmOrder), IsEmpty());
    // The previous line shows that every id in kArmOrder is supported; the equal count shows that
    // the client supports no others. A new feature must be added to both lists.
    EXPECT_EQ(contract::client_feature_list().size(), 33u);
    // Ids are compared exactly: a capital letter or a leading space makes an id unknown. An
    // unknown id sent twice is also reported twice, in the declared order.
    const Strings declared = {"Bingo_v1", "warp_v9", "bingo_v1", "warp_v9", " trap_link"};
    EXPECT_THAT(contract::unsupported_features(declared), ElementsAre("Bingo_v1", "warp_v9", "warp_v9", " trap_link"));
}

TEST(RequiredFeatures, TooOldTextsNameTheMissingFeatures) {
    const Strings missing = {"warp_v9", "fog_v2"};
    const auto line = contract::client_too_old_line(missing);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, LogLevel::Error);
    // Compared in full because the player acts on this text. The ids are joined with ", " in
    // declared order, and the toast below uses the same joined list.
    EXPECT_EQ(line->text,
              "CLIENT TOO OLD: This seed needs client feature(s) this build does not have: warp_v9, fog_v2. The "
              "tyworld that generated it is NEWER than your client -- update the Kestrune Tessary client, or "
              "regenerate the seed with those options left at their defaults. (Connecting anyway would silently "
              "ignore settings the seed was built with.)");
    EXPECT_EQ(contract::client_too_old_toast(missing), "Client too old for this seed: warp_v9, fog_v2");
    // With nothing missing there is no line at all, so a caller must test the optional before
    // logging.
    EXPECT_FALSE(contract::client_too_old_line(Strings{}).has_value());
}

// ---------------------------------------------------------------------------------------------

FeatureArmFacts with_board(std::uint32_t size, std::uint32_t catalogue, bool active) {
    FeatureArmFacts f;
    // A board arms nothing unless a goal is present, so leaving this out would make each bingo
    // case come back empty.
    f.goal_present = true;
    f.board = BingoBoardFacts{size, catalogue};
    f.bingo_active = active;
    return f;
}

// Keeps the order of the arm table and not the order in which the facts were set, so expected
// lists must be written in kArmOrder order.
Strings armed_ids(const FeatureArmFacts& facts) {
    Strings out;
    for (const auto& e : evaluate_arm_table(facts)) {
        if (e.armed) {
            out.emplace_back(e.feature);
        }
    }
    return out;
}

TEST(ArmTable, NothingIsArmedByAnEmptySession) {
    const auto entries = evaluate_arm_table(FeatureArmFacts{});
    // Must be an ASSERT: the loop indexes kArmOrder by the entry's position and would read past
    // its end if the table had grown.
    ASSERT_EQ(entries.size(), kArmOrder.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].feature, kArmOrder[i]);
        EXPECT_FALSE(entries[i].armed) << entries[i].feature;
    }
}

TEST(ArmTable, EachFeatureArmsOnItsOwnFact) {
    struct Case {
        // Expected as the only armed feature, so each row also proves that its fact does not
        // switch on a second one.
        const char* feature;
        // The generic lambdas in the rows become callable with FeatureArmFacts& through this
        // signature, which lets each row set just the fields it needs on default facts. Two rows
        // name death_link_amnesty because either direction alone is enough to arm it.
        std::function<void(FeatureArmFacts&)> arm;
    };
    const Case cases[] = {
        {"scaling_ceiling", [](auto& f) { f.scaling_ceiling = true; }},
        {"auto_equip", [](auto& f) { f.auto_equip = true; }},
        {"stone_auto_upgrade", [](auto& f) { f.stone_auto_upgrade = true; }},
        {"dlc_blessing_catchup", [](auto& f) { f.global_blessing_level = 3; }},
        {"rune_reward_scaling", [](auto& f) { f.rune_reward_scaling = true; }},
        {"grace_attunement", [](auto& f) { f.attunement_gates = 1; }},
        {"merchant_bells_on_talk", [](auto& f) { f.merchant_bells_on_talk = true; }},
        {"no_equip_load_roll", [](auto& f) { f.no_equip_load = options::NoEquipLoadMode::medium(); }},
        {"spawn_traps", [](auto& f) { f.spawn_trap_name_parses = true; }},
        {"blackout", [](auto& f) { f.blackout_name_parses = true; }},
        {"trap_link", [](auto& f) { f.trap_link = true; }},
        {"region_sync", [](auto& f) { f.region_sync = true; }},
        {"death_link_amnesty", [](auto& f) { f.amnesty_inbound_every = 3; }},
        {"death_link_amnesty", [](auto& f) { f.amnesty_outbound_every = 2; }},
        {"armor_bundles", [](auto& f) { f.armor_bundles = true; }},
        {"region_completion_goal_gate", [](auto& f) { f.goal_unlock_by_regions = true; }},
        {"shop_preview_fmg_insert", [](auto& f) { f.message_injection_healthy = true; }},
        {"ability_unlock", [](auto& f) { f.ability_lock_active = true; }},
        {"reveal_sweep_boss_names", [](auto& f) { f.reveal_sweep_boss_names = true; }},
        {"tobbin_capabilities_v1", [](auto& f) { f.tobbin_capabilities = true; }},
        {"tobbin_regression_v1", [](auto& f) { f.tobbin_regression = true; }},
        {"tobbin_stats_v1", [](auto& f) { f.tobbin_stats = true; }},
        {"tobbin_spraypack_v1", [](auto& f) { f.tobbin_spraypack = true; }},
        {"tobbin_hatling_v1", [](auto& f) { f.tobbin_hatling = true; }},
        {"tobbin_dashling_movement_v1", [](auto& f) { f.tobbin_dashling_movement = true; }},
        {"required_bosses_v1",
         [](auto& f) {
             // This feature needs two facts together, a goal and a usable flag list. The next test
             // shows that neither is enough alone.
             f.goal_present = true;
             f.required_boss_flags = {1041};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feature);
        FeatureArmFacts facts;
        c.arm(facts);
        EXPECT_THAT(armed_ids(facts), ElementsAre(c.feature));
    }
}

// Each row comes close to arming and must not. Read beside the test above, the rows mark the
// thresholds: blessing level 2 stays off while 3 arms, and zero attunement gates stay off while
// one arms.
TEST(ArmTable, FactsThatStopShortOfArming) {
    struct Case {
        const char* what;
        std::function<void(FeatureArmFacts&)> set;
    };
    const Case cases[] = {
        {"blessing level 2", [](auto& f) { f.global_blessing_level = 2; }},
        {"attunement without gates", [](auto& f) { f.attunement_gates = 0; }},
        {"light equip load", [](auto& f) { f.no_equip_load = options::NoEquipLoadMode::light(); }},
        {"unknown equip load", [](auto& f) { f.no_equip_load = options::NoEquipLoadMode::unknown(2); }},
        {"amnesty 1 and 1",
         [](auto& f) {
             // An amnesty of 1 leaves the feature off in both directions; the test above arms it
             // with 3 inbound or 2 outbound.
             f.amnesty_inbound_every = 1;
             f.amnesty_outbound_every = 1;
         }},
        {"amnesty locks poisoned", [](auto& f) { f.amnesty_inbound_every = f.amnesty_outbound_every = std::nullopt; }},
        {"boss list with a 0",
         [](auto& f) {
             f.goal_present = true;
             // A single 0 disqualifies the entire list, even though 1041 alone would arm the
             // feature.
             f.required_boss_flags = {1041, 0};
         }},
        {"empty boss list", [](auto& f) { f.goal_present = true; }},
        {"boss list without a goal", [](auto& f) { f.required_boss_flags = {1041}; }},
        {"board without a goal",
         [](auto& f) {
             f.board = BingoBoardFacts{7, 5};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FeatureArmFacts facts;
        c.set(facts);
        EXPECT_THAT(armed_ids(facts), IsEmpty());
    }
}

// Two kinds of condition are mixed here. bingo_v1 and bingo_unique_checks_v1 follow activity
// alone, and bingo_board_sizes_v1 also needs a size other than 5. bingo_e1_v1 follows the
// catalogue from 2 upwards and bingo_manual_v1 appears at 5, both even when bingo is inactive. The
// e2, e3 and full-predicate features belong to catalogues 3, 4 and 5 in turn and do not
// accumulate: catalogue 4 arms e3 but not e2.
TEST(ArmTable, BingoFeaturesFollowBoardCatalogueSizeAndActivity) {
    struct Case {
        std::uint32_t size;
        std::uint32_t catalogue;
        bool active;
        // Compared as a whole list, so both a missing feature and an extra one fail the case.
        Strings armed;
    };
    const Case cases[] = {
        {5, 1, true, {"bingo_v1", "bingo_unique_checks_v1"}},
        {6, 1, true, {"bingo_v1", "bingo_board_sizes_v1", "bingo_unique_checks_v1"}},
        {5, 2, false, {"bingo_e1_v1"}},
        {5, 3, true, {"bingo_v1", "bingo_e1_v1", "bingo_e2_v1", "bingo_unique_checks_v1"}},
        {5, 4, true, {"bingo_v1", "bingo_e1_v1", "bingo_e3_v1", "bingo_unique_checks_v1"}},
        {5, 4, false, {"bingo_e1_v1"}},
        {5, 5, false, {"bingo_e1_v1", "bingo_manual_v1"}},
        {7, 5, true,
         {"bingo_v1", "bingo_board_sizes_v1", "bingo_e1_v1", "bingo_manual_v1", "bingo_unique_checks_v1",
          "bingo_full_predicates_v1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << "/" << c.catalogue << "/" << c.active);
        EXPECT_EQ(armed_ids(with_board(c.size, c.catalogue, c.active)), c.armed);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(FeatureReconcile, UnknownFeatureIsTooOldAndBingoWithoutBoardIsDark) {
    const auto slot = json(R"({"requiresClientFeatures":["bingo_v1","teleport_v7"]})");
    const auto declared = contract::read_required_features(slot);
    EXPECT_THAT(contract::unsupported_features(declared), ElementsAre("teleport_v7"));

    // teleport_v7 counts towards declared_count but is neither honoured nor dark, because "dark"
    // is kept for features this build has. That is why the summary reads 2 declared, 0 armed and 1
    // dark, and the numbers need not add up.
    const auto outcome = reconcile(declared, evaluate_arm_table(FeatureArmFacts{}));
    EXPECT_EQ(outcome.declared_count, 2u);
    EXPECT_THAT(outcome.honoured, IsEmpty());
    EXPECT_THAT(outcome.dark, ElementsAre("bingo_v1"));
    EXPECT_THAT(outcome.undeclared, IsEmpty());

    const auto lines = log_lines(outcome);
    // The warning comes before the summary. The honoured and undeclared lists are empty, and an
    // empty list gets no line of its own.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_EQ(lines[0].target, "kestrune_tessary::feature_handshake");
    EXPECT_EQ(lines[0].text,
              "feature-handshake: DECLARED but NOT ARMED: bingo_v1. The seed asked this client for the feature(s) "
              "above and this build has them, but they did not turn on -- so the option will do nothing and the "
              "log will otherwise look healthy. Almost always the tyworld sent the TAG without the VALUE (the "
              "option's key is missing from slot_data `options`), which no other check can see: an optional "
              "sub-key's absence is identical to its OFF state, and OPTIONS_SUBKEYS is not folded into the "
              "contract hash. Regenerate the seed with an tyworld that emits the value; updating this client will "
              "NOT help.");
    EXPECT_EQ(lines[1].level, LogLevel::Info);
    EXPECT_EQ(lines[1].text,
              "feature-handshake: 2 declared, 0 armed as declared, 1 declared-but-dark, 0 armed without being "
              "declared (normal: a seed only declares what an older client would break on)");
    EXPECT_EQ(contract::not_armed_toast(outcome.dark),
              "Seed asked for bingo_v1 but it did not arm -- regenerate with an updated tyworld");
}

TEST(FeatureReconcile, HealthySeedIsHonouredAndUndeclaredFeaturesAreListedInArmOrder) {
    FeatureArmFacts facts;
    facts.trap_link = true;
    facts.no_equip_load = options::NoEquipLoadMode::medium();
    facts.auto_equip = true;
    facts.armor_bundles = true;
    // The repeated trap_link is counted each time it appears: 3 declared and 3 honoured, in
    // declared order. The undeclared list follows the arm table instead, without repeats.
    const Strings declared = {"no_equip_load_roll", "trap_link", "trap_link"};
    const auto outcome = reconcile(declared, evaluate_arm_table(facts));
    EXPECT_EQ(outcome.declared_count, 3u);
    EXPECT_THAT(outcome.honoured, ElementsAre("no_equip_load_roll", "trap_link", "trap_link"));
    EXPECT_THAT(outcome.dark, IsEmpty());
    EXPECT_THAT(outcome.undeclared, ElementsAre("auto_equip", "armor_bundles"));

    const auto lines = log_lines(outcome);
    // No warning this time because nothing is dark, so the summary moves up to first place.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text,
              "feature-handshake: 3 declared, 3 armed as declared, 0 declared-but-dark, 2 armed without being "
              "declared (normal: a seed only declares what an older client would break on)");
    EXPECT_EQ(lines[1].text,
              R"(feature-handshake: honoured ["no_equip_load_roll", "trap_link", "trap_link"])");
    EXPECT_EQ(lines[2].text, R"(feature-handshake: on but undeclared ["auto_equip", "armor_bundles"])");
}

TEST(FeatureReconcile, LightEquipLoadLeavesTheRollDark) {
    FeatureArmFacts facts;
    // Goes through the real option reader rather than a ready-made mode, so it covers the step
    // from slot data to fact as well: 1 leaves the roll dark and 2 arms it.
    facts.no_equip_load = options::no_equip_load(json(R"({"options":{"no_equip_load":1}})"));
    const auto dark = reconcile(Strings{"no_equip_load_roll"}, evaluate_arm_table(facts));
    EXPECT_THAT(dark.dark, ElementsAre("no_equip_load_roll"));
    facts.no_equip_load = options::no_equip_load(json(R"({"options":{"no_equip_load":2}})"));
    const auto honoured = reconcile(Strings{"no_equip_load_roll"}, evaluate_arm_table(facts));
    EXPECT_THAT(honoured.honoured, ElementsAre("no_equip_load_roll"));
}

TEST(FeatureReconcile, NothingDeclaredListsEveryArmedFeatureAsUndeclared) {
    // An active size 5 board with catalogue 1 arms two features, and region_sync adds a third.
    // None was declared, so all three land in undeclared.
    FeatureArmFacts facts = with_board(5, 1, true);
    facts.region_sync = true;
    const auto outcome = reconcile(Strings{}, evaluate_arm_table(facts));
    EXPECT_THAT(outcome.undeclared, ElementsAre("bingo_v1", "bingo_unique_checks_v1", "region_sync"));
    EXPECT_EQ(log_lines(outcome).size(), 2u);  // summary and the undeclared list
}

// Matching is by whole id: trap_link_v2 does not stand for trap_link, which therefore shows up as
// armed but undeclared.
TEST(FeatureReconcile, AnUnsupportedDeclarationDoesNotHideAnArmedFeature) {
    FeatureArmFacts facts;
    facts.trap_link = true;
    const auto outcome = reconcile(Strings{"trap_link_v2"}, evaluate_arm_table(facts));
    EXPECT_THAT(outcome.dark, IsEmpty());
    EXPECT_THAT(outcome.undeclared, ElementsAre("trap_link"));
}

// ---------------------------------------------------------------------------------------------

TEST(RunChecks, LinesComeInHandshakeOrder) {
    // Built so that every stage has something to say: a version the client refuses, one unknown
    // feature, a declared profile, and several required keys left out.
    const auto slot = json(R"({
        "versions": "contract/0badc0de tyworld/9.9",
        "requiresClientFeatures": ["trap_link", "fog_v2"],
        "profile": "greenfield",
        "locationFlags": {}
    })");
    const auto checks = contract::run_checks(slot);
    EXPECT_THAT(checks.required_features, ElementsAre("trap_link", "fog_v2"));
    EXPECT_THAT(checks.unsupported_features, ElementsAre("fog_v2"));
    ASSERT_TRUE(checks.version_refusal.has_value());
    EXPECT_THAT(*checks.version_refusal, ::testing::StartsWith("Tessary: this seed was built for tyworld 9.9;"));
    EXPECT_FALSE(checks.bedrock);
    // A lower bound, since each missing key adds another line after the fourth. It is an ASSERT
    // because the indexing below needs four lines to exist.
    ASSERT_GE(checks.lines.size(), 4u);
    // The order runs from the most general cause to the most detailed: version, features, profile,
    // then single contract problems, which a wrong version may well explain.
    EXPECT_THAT(checks.lines[0].text, ::testing::StartsWith("VERSION MISMATCH"));
    EXPECT_THAT(checks.lines[1].text, ::testing::StartsWith("CLIENT TOO OLD: "));
    EXPECT_THAT(checks.lines[2].text, ::testing::StartsWith("PROFILE: seed declares 'greenfield'"));
    EXPECT_THAT(checks.lines[3].text, ::testing::StartsWith("contract: MISSING required key"));
}

}  // namespace
}  // namespace ks_logic::feature_handshake
