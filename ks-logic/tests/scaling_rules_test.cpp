// Enemy scaling's pure rules: the configuration parser and its defaults, the tier rule, the area
// texts, the classifier, the decision and its bands, the rune-reward scaling, the command, the
// instance key and the rescale watch.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "ks_logic/gameplay/scaling.hpp"

namespace scaling_rules_test {

namespace s = ks_logic::scaling;
namespace w = ks_logic::rescale_watch;
using Cls = s::SpEffectClass;
using D = s::Decision;

// Malformed text throws, so a typo in a literal fails the test instead of reading as not
// configured. Number kinds survive parsing: 1 stays an integer and 1.0 a double, which the cases
// below depend on.
boost::json::value slot(std::string_view text) { return boost::json::parse(text); }

std::optional<s::ScalingConfig> parse(std::string_view text) { return s::parse_completion_scaling(slot(text)); }

TEST(ScalingConfig, RequestFlagAndTargetSources) {
    struct Case {
        const char* slot;
        bool configured;
    };
    const Case cases[] = {
        {R"({"options":{"completion_scaling":1},"regionSphereTargets":{"61000":5}})", true},
        {R"({"options":{"completion_scaling":true},"regionSphereTargets":{"61000":5}})", true},
        {R"({"options":{"completion_scaling":0.0},"regionSphereTargets":{"61000":5}})", false},
        {R"({"options":{"completion_scaling":1.0},"regionSphereTargets":{"61000":5}})", false},
        {R"({"options":{"completion_scaling":"1"},"regionSphereTargets":{"61000":5}})", false},
        {R"({"options":{"completion_scaling":false},"regionSphereTargets":{"61000":5}})", false},
        {R"({"regionSphereTargets":{"61000":5}})", false},
        {R"({"options":{"completion_scaling":true}})", false},
        {R"({"options":{"completion_scaling":true},"regionSphereTargets":[],"regionSphereTargetRanges":{}})", false},
        {R"({"options":{"completion_scaling":-3},"regionSphereTargetRanges":[[1,2,3]]})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.slot).has_value(), c.configured) << c.slot;
    // scaling_requested looks at the flag alone: this slot has no targets and still counts as
    // requested, though parse gives nothing for it.
    EXPECT_TRUE(s::scaling_requested(slot(R"({"options":{"completion_scaling":true}})")));
    EXPECT_FALSE(s::scaling_requested(slot(R"({"options":{"completion_scaling":0.0}})")));
}

TEST(ScalingConfig, OneTargetIsTheCeiling) {
    auto config = parse(R"({"options":{"completion_scaling":1},"regionSphereTargets":{"61000":5}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->max_target, 5);
    EXPECT_EQ(config->region_targets.size(), 1u);
    // The only target is also the maximum, so 5/5 reaches the top tier. A region without a target
    // has no tier at all, rather than tier 0.
    EXPECT_EQ(s::region_tier(*config, 61000), 19u);
    EXPECT_FALSE(s::region_tier(*config, 61001));
    EXPECT_EQ(config->geometry, s::ScalingGeometry::Geographic);
    EXPECT_EQ(s::enabled_line(*config),
              "enemy-scaling: enabled (Geographic), 1 region targets, max 5, band = tier 0 (1.14x HP / 1.10x atk) .. "
              "tier 19 (7.42x HP / 3.80x atk)");
}

// A bad entry is dropped alone and the rest are kept. Keys must be whole int32 decimals with an
// optional sign, so "61000a", "6.1e4", "2147483648" and "+" go, while "+61000" reads as 61000.
// Values must be integers within int32, which removes 1.5 and 3000000000.
TEST(ScalingConfig, KeysValuesAndRowsThatAreSkipped) {
    auto config = parse(R"({"options":{"completion_scaling":1},
        "regionSphereTargets":{"+61000":4,"61000a":9,"6.1e4":9,"-5":2,"2147483648":9,"1":1.5,"2":3000000000,
                               "3":-7,"":1,"+":1,"4":9223372036854775807},
        "regionSphereTargetRanges":[[30000,30010,7],[30005,30020,9],[1,2],[1,2,3,4],[1,2,3.0],
                                    [1,2,4294967296],"row",[5,6,-2147483648]],
        "dlcRegionBuckets":[61000,"x",1.5,70000],
        "completionScalingBasis":"sphere"})");
    ASSERT_TRUE(config);
    const std::map<std::int32_t, std::int32_t> targets{{61000, 4}, {-5, 2}, {3, -7}};
    EXPECT_EQ(config->region_targets, targets);
    // Rows must hold exactly three int32 integers: [1,2] and [1,2,3,4] fail on length, 3.0 on kind
    // and 4294967296 on range.
    const std::vector<s::RegionTargetRange> ranges{{30000, 30010, 7}, {30005, 30020, 9}, {5, 6, INT32_MIN}};
    EXPECT_EQ(config->target_ranges, ranges);
    EXPECT_EQ(config->dlc_region_buckets, (std::vector<std::uint32_t>{61000, 70000}));
    EXPECT_EQ(config->geometry, s::ScalingGeometry::Sphere);
    // The maximum covers the ranges too: the largest exact target kept is 4, and the 9 comes from
    // the second range.
    EXPECT_EQ(config->max_target, 9);
    EXPECT_EQ(s::region_target(*config, 30007), 7);   // the first row wins
    EXPECT_EQ(s::region_target(*config, 30015), 9);
    EXPECT_EQ(s::region_target(*config, 30021), std::nullopt);
    EXPECT_TRUE(s::is_dlc_region(*config, 61000));
    EXPECT_FALSE(s::is_dlc_region(*config, 61001));

    // An exact entry wins over every range.
    auto exact = parse(R"({"options":{"completion_scaling":1},"regionSphereTargets":{"30007":1},
        "regionSphereTargetRanges":[[30000,30010,7]]})");
    EXPECT_EQ(s::region_target(*exact, 30007), 1);

    // Non-object and non-array sources read as empty; the basis 1 is a sphere too.
    auto odd = parse(R"({"options":{"completion_scaling":1},"regionSphereTargets":[1,2],
        "regionSphereTargetRanges":[[0,0,2]],"dlcRegionBuckets":5,"completionScalingBasis":1})");
    ASSERT_TRUE(odd);
    EXPECT_TRUE(odd->region_targets.empty());
    EXPECT_TRUE(odd->dlc_region_buckets.empty());
    EXPECT_EQ(odd->geometry, s::ScalingGeometry::Sphere);
}

// The floor is the first tier whose HP multiplier reaches the option, the ceiling the last tier
// whose multiplier does not exceed it. For 2.0, between tier 4 at 1.95x and tier 5 at 2.27x, that
// gives floor 5 and ceiling 4. Values off either end clamp to tier 0 or 19.
TEST(ScalingConfig, FloorAndCeilingRules) {
    struct Case {
        double hp;
        unsigned floor;
        unsigned ceiling;
    };
    const Case cases[] = {
        {1.0, 0, 0},    {1.141, 0, 0},  {1.142, 1, 0},   {8.0, 19, 19}, {7.0, 16, 15},
        {7.421, 19, 18}, {7.422, 19, 19}, {-1.0, 0, 0},  {2.0, 5, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s::floor_tier_for(c.hp), c.floor) << c.hp;
        EXPECT_EQ(s::ceiling_tier_for(c.hp), c.ceiling) << c.hp;
    }
    // Missing or non-number options give 0 and 19.
    auto config = parse(R"({"options":{"completion_scaling":1,"completion_scaling_floor":"2",
        "completion_scaling_ceiling":null},"regionSphereTargets":{"1":1}})");
    // The number 2 would have given floor 5, so the 0 shows that the string is ignored and not
    // converted.
    EXPECT_EQ(config->floor_tier, 0u);
    EXPECT_EQ(config->ceiling_tier, 19u);
}

TEST(ScalingConfig, TierRuleAndBand) {
    auto config = parse(R"({"options":{"completion_scaling":1,"completion_scaling_floor":1.656,
        "completion_scaling_ceiling":5.484},"regionSphereTargets":{"1":13,"2":40,"3":-4,"4":50}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->floor_tier, 2u);
    EXPECT_EQ(config->ceiling_tier, 12u);
    // Parsing had set the maximum to 50, from region 4. With 40 in its place, region 1 lies 13/40
    // of the way along the ten steps from tier 2 to tier 12: 3.25, which gives tier 5.
    config->max_target = 40;  // the example's maximum
    EXPECT_EQ(s::region_tier(*config, 1), 5u);
    EXPECT_EQ(s::region_tier(*config, 2), 12u);
    // 50 is above the maximum and is held at the ceiling, just as -4 is held at the floor.
    EXPECT_EQ(s::region_tier(*config, 4), 12u);
    EXPECT_EQ(s::region_tier(*config, 3), 2u);

    // Floor above ceiling: one band of one tier.
    auto inverted = parse(R"({"options":{"completion_scaling":1,"completion_scaling_floor":8.0,
        "completion_scaling_ceiling":2.0},"regionSphereTargets":{"1":1,"2":9}})");
    EXPECT_EQ(inverted->floor_tier, 19u);
    EXPECT_EQ(inverted->ceiling_tier, 4u);
    // The raw fields keep the crossed values 19 and 4. effective_floor lowers the floor to the
    // ceiling, so take the band from the effective pair.
    EXPECT_EQ(inverted->effective_floor(), 4u);
    EXPECT_EQ(s::region_tier(*inverted, 1), 4u);
    EXPECT_EQ(s::region_tier(*inverted, 2), 4u);
    EXPECT_EQ(s::area_status_text("Ash Hill", 4u, inverted->effective_floor(), inverted->effective_ceiling()),
              "Ash Hill - enemy scaling 1.95x (the only tier this seed)");

    // No positive target: every targeted region is at the floor.
    auto flat = parse(R"({"options":{"completion_scaling":1,"completion_scaling_floor":1.656},
        "regionSphereTargets":{"1":0,"2":-3}})");
    EXPECT_EQ(flat->max_target, 0);
    // A maximum of 0 cannot serve as a divisor, so the tier comes straight from the floor, 2 for
    // 1.656.
    EXPECT_EQ(s::region_tier(*flat, 1), 2u);
    EXPECT_EQ(s::region_tier(*flat, 2), 2u);
}

TEST(ScalingAreaTexts, EveryForm) {
    EXPECT_EQ(s::area_status_text(std::nullopt, 4u, 0, 19),
              "This spot is not part of a scaled region; enemies here are unchanged");
    EXPECT_EQ(s::area_status_text("Weeping Fen", std::nullopt, 0, 19),
              "Weeping Fen - enemy scaling not set for this area; enemies here are unchanged");
    // The counter is relative to the band: tier 5 in 2..12 prints as 5 - 2 = 3 of 12 - 2 = 10. The
    // multiplier is that of tier 5 itself.
    EXPECT_EQ(s::area_status_text("Weeping Fen", 5u, 2, 12), "Weeping Fen - enemy scaling 2.27x (tier 3 of 10)");
    // Tier 1 is below the floor. The counter stops at 0 instead of wrapping, and 1.28x still
    // belongs to tier 1.
    EXPECT_EQ(s::area_status_text("Weeping Fen", 1u, 2, 12), "Weeping Fen - enemy scaling 1.28x (tier 0 of 10)");
    EXPECT_EQ(s::area_status_text("Weeping Fen", 3u, 3, 3), "Weeping Fen - enemy scaling 1.81x (the only tier this seed)");

    const std::int32_t fen[] = {61000, 61010};
    const std::int32_t hill[] = {61010, 62000};
    const s::NamedArea areas[] = {{"Weeping Fen", fen}, {"Ash Hill", hill}};
    // 61010 is listed under both areas, and the first one wins.
    EXPECT_EQ(s::scaling_area_name(areas, 61010), "Weeping Fen");
    EXPECT_EQ(s::scaling_area_name(areas, 62000), "Ash Hill");
    EXPECT_EQ(s::scaling_area_name(areas, 1), std::nullopt);
    EXPECT_EQ(s::scaling_area_name(61000), std::nullopt);  // no host rows yet
}

// The ladder steps by ten, tier = (id - 7010) / 10, so 7200 is tier 19 and 7011 falls between
// steps. Class and native tier are separate answers: 7011 and 7690 are Native but have no tier.
TEST(ScalingClassifier, Edges) {
    struct Case {
        std::uint32_t id;
        Cls cls;
        std::optional<unsigned> native;
    };
    // The 20007000 block is not one solid range: 20007400 and 20007550 are Native with tier 0, but
    // 20007405 between them and 20007560 after them are Rung.
    const Case cases[] = {
        {7010, Cls::Rung, {}},       {7200, Cls::Rung, {}},         {7011, Cls::Native, {}},
        {7210, Cls::Native, {}},     {7000, Cls::Native, {}},       {7999, Cls::Native, {}},
        {6999, Cls::Other, {}},      {8000, Cls::Other, {}},        {7400, Cls::Native, 9u},
        {7470, Cls::Native, 2u},     {7540, Cls::Native, 0u},       {7570, Cls::Native, 0u},
        {7680, Cls::Native, 0u},     {7690, Cls::Native, {}},       {20007000, Cls::Rung, {}},
        {20007399, Cls::Rung, {}},   {20007400, Cls::Native, 0u},   {20007550, Cls::Native, 0u},
        {20007560, Cls::Rung, {}},   {20007600, Cls::Native, 0u},   {20007750, Cls::Native, 0u},
        {20007760, Cls::Rung, {}},   {20007405, Cls::Rung, {}},     {20018002, Cls::Band, {}},
        {20018027, Cls::Band, {}},   {20018003, Cls::Other, {}},    {20008000, Cls::Other, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s::classify_speffect(c.id), c.cls) << c.id;
        EXPECT_EQ(s::native_tier(c.id), c.native) << c.id;
        EXPECT_EQ(s::is_scaling_speffect(c.id), c.cls != Cls::Other) << c.id;
    }
    // A Band id counts as a scaling effect and yet lies outside the census range, so the two
    // checks are not interchangeable.
    EXPECT_FALSE(s::in_census_range(20018002));
    EXPECT_TRUE(s::in_census_range(20007405));
    EXPECT_EQ(s::ladder_tier(7200), 19u);
    EXPECT_EQ(s::ladder_tier(7015), std::nullopt);
}

// A band lowers an enemy from its native tier to a smaller sweep tier. Equal tiers, a sweep above
// the native tier and a native tier of 20, past the end of the ladder, have none. Neither has 12
// to 11, while 12 to 8 finds record 1.
TEST(ScalingBands, ChoiceByAttackRatioThenHp) {
    struct Case {
        unsigned native;
        unsigned sweep;
        std::optional<std::size_t> record;
    };
    const Case cases[] = {
        {12, 5, 2u},  {16, 5, 2u},  {5, 5, {}},   {5, 12, {}},  {20, 5, {}},
        {19, 0, 7u},  {12, 11, {}},  {9, 0, 2u},  {19, 4, 2u}, {12, 8, 1u},
    };
    for (const auto& c : cases) {
        auto band = s::band_for(c.native, c.sweep);
        EXPECT_EQ(band.has_value(), c.record.has_value()) << c.native << "/" << c.sweep;
        if (band && c.record) {
            EXPECT_EQ(band->index, *c.record) << c.native << "/" << c.sweep;
        }
    }
}

// An existing rung decides first, whatever the tiers say. Otherwise the native tier comes from the
// NPC table, or from the area when the table has no row and the area is known. A tier below the
// sweep means UpScale, above it DownScale, and equal to it LeaveVanilla, or ClearBand if a band is
// present. With no tier to compare, an existing band is kept.
TEST(ScalingDecision, EveryBranch) {
    const s::NpcTierRow tiers[] = {{100, 2}, {5000, 16}, {7000, 3}};
    const std::int32_t excluded[] = {9000};
    const s::NpcTables tables{tiers, excluded};
    struct Case {
        bool rung, band;
        std::int32_t npc;
        unsigned sweep;
        // The area tier counts only when this is true; the 0 in the other rows is a filler and not
        // tier 0.
        bool area_known;
        unsigned area;
        D decision;
        bool on_area;
    };
    // NPC 9000 is excluded from up-scaling by area: area 3 against sweep 9 gives LeaveVanilla, or
    // ClearBand with a band. Down-scaling still applies to it, as area 16 against sweep 5 shows.
    const Case cases[] = {
        {true, true, 5000, 5, true, 9, D::Rerung, false},
        {false, false, 100, 5, false, 0, D::UpScale, false},
        {false, false, 5000, 5, false, 0, D::DownScale, false},
        {false, true, 5000, 16, false, 0, D::ClearBand, false},
        {false, false, 5000, 16, false, 0, D::LeaveVanilla, false},
        {false, false, 5000, 17, false, 0, D::UpScale, false},
        {false, false, 1, 5, false, 0, D::LeaveVanilla, false},
        {false, true, 1, 5, false, 0, D::KeepBand, false},
        {false, false, 1, 9, true, 3, D::UpScale, true},
        {false, false, 9000, 9, true, 3, D::LeaveVanilla, true},
        {false, true, 9000, 9, true, 3, D::ClearBand, true},
        {false, false, 9000, 5, true, 16, D::DownScale, true},
        {false, true, 1, 5, true, 6, D::ClearBand, true},  // one tier apart: no band damps so little
        {false, false, 7000, 9, true, 1, D::UpScale, false},  // the table is trusted over the area
    };
    for (const auto& c : cases) {
        auto r = s::decide(c.rung, c.band, c.npc, c.sweep, c.area_known, c.area, tables);
        EXPECT_EQ(r.decision, c.decision) << c.npc << " sweep " << c.sweep;
        EXPECT_EQ(r.on_area_tier, c.on_area) << c.npc << " sweep " << c.sweep;
        EXPECT_EQ(r.band.has_value(), c.decision == D::DownScale);
    }
    auto down = s::decide(false, false, 5000, 5, false, 0, tables);
    ASSERT_TRUE(down.band);
    EXPECT_EQ(down.band->index, 2u);
    EXPECT_EQ(std::vector<std::uint32_t>(down.band->ids().begin(), down.band->ids().end()),
              (std::vector<std::uint32_t>{20018004, 20018027}));
}

TEST(ScalingTables, LookupsAndBakedRows) {
    const s::NpcTierRow tiers[] = {{1, 2}, {100, 2}, {1000, 2}, {20100000, 16}, {524700000, 9}};
    EXPECT_EQ(s::npc_native_tier(tiers, 20100000), 16u);
    // Lookup is by exact id: 101 lies between the rows 100 and 1000 and borrows from neither.
    EXPECT_EQ(s::npc_native_tier(tiers, 101), std::nullopt);
    const std::int32_t excluded[] = {10000100, 20000000, 599999999};
    EXPECT_TRUE(s::area_scale_excluded(excluded, 599999999));
    EXPECT_FALSE(s::area_scale_excluded(excluded, 10000101));
    EXPECT_EQ(s::baked_area_tier_table().size(), 115u);
    EXPECT_EQ(s::baked_area_tier(s::baked_area_tier_table(), 15000), 18u);
    EXPECT_EQ(s::baked_area_tier(s::baked_area_tier_table(), 69410), 11u);
    EXPECT_EQ(s::baked_area_tier(s::baked_area_tier_table(), 61030), std::nullopt);
    const auto baked = s::baked_area_tier_table();
    // A new baked row has to go in at its place by region number, and the size of 115 above has to
    // follow.
    EXPECT_TRUE(std::is_sorted(baked.begin(), baked.end(),
                               [](const auto& a, const auto& b) { return a.region < b.region; }));
    EXPECT_TRUE(s::npc_native_tier_table().empty());
    EXPECT_TRUE(s::area_scale_excluded_npcs().empty());
}

// The reward itself tells the native tier. The result is the reward times the target tier's HP
// multiplier over the native tier's, rounded: 5000 is native to tier 19, so at tier 0 it becomes
// 5000 * 1.141 / 7.422, about 768.7, giving 769.
TEST(RuneRewardScaling, BandsAndScaledValues) {
    struct Case {
        std::uint32_t reward;
        unsigned tier;
        std::uint32_t scaled;
    };
    // Tier 40 is clamped to 19, so 1000 gives 1353 in both rows. The largest 32-bit reward is
    // already at tier 19 and keeps its value without overflowing.
    const Case cases[] = {
        {0, 19, 0},      {1, 0, 1},       {1, 19, 7},     {57, 0, 57},       {100, 2, 100},
        {1000, 3, 331},  {1000, 19, 1353}, {1000, 12, 1000}, {1000, 40, 1353}, {5000, 19, 5000},
        {5000, 0, 769},  {4294967295u, 19, 4294967295u}, {58, 0, 52},
    };
    for (const auto& c : cases) EXPECT_EQ(s::scale_rune_reward(c.reward, c.tier), c.scaled) << c.reward << "@" << c.tier;
    EXPECT_EQ(s::rune_reward_native_tier(57), 0u);
    EXPECT_EQ(s::rune_reward_native_tier(58), 1u);
    // Neighbouring rewards can be several tiers apart: 119 reads as tier 2 and 120 as tier 5.
    EXPECT_EQ(s::rune_reward_native_tier(119), 2u);
    EXPECT_EQ(s::rune_reward_native_tier(120), 5u);
    EXPECT_EQ(s::rune_reward_native_tier(2101), 16u);
    EXPECT_EQ(s::rune_reward_native_tier(2102), 19u);
}

// Input is trimmed and keywords ignore case; "pause" means "off" and "auto" means "seed". Numbers
// may carry a plus sign and leading zeros but must land in 0..19; anything else asks for the usage
// line. Blank input sets nothing and is no usage error, so callers must look at both fields.
TEST(ScalingCommand, ArgumentsAndTexts) {
    using K = s::ScalingOverride::Kind;
    struct Case {
        const char* arg;
        std::optional<s::ScalingOverride> set;
        bool usage;
    };
    const Case cases[] = {
        {"19", s::ScalingOverride{K::Forced, 19}, false}, {" +0 ", s::ScalingOverride{K::Forced, 0}, false},
        {"007", s::ScalingOverride{K::Forced, 7}, false},  {"20", {}, true},
        {"-1", {}, true},                                  {"x", {}, true},
        {"+", {}, true},                                   {"-", {}, true},
        {"99999999999999999999", {}, true},                {"PAUSE", s::ScalingOverride{K::Paused, 0}, false},
        {"Off", s::ScalingOverride{K::Paused, 0}, false},  {"AUTO", s::ScalingOverride{K::Seed, 0}, false},
        {"seed", s::ScalingOverride{K::Seed, 0}, false},   {"  ", {}, false},
    };
    for (const auto& c : cases) {
        auto out = s::parse_command(c.arg);
        EXPECT_EQ(out.set, c.set) << c.arg;
        EXPECT_EQ(out.usage, c.usage) << c.arg;
    }
    EXPECT_EQ(s::usage_line(), "usage: !scaling [seed|off|0..19]");
    EXPECT_EQ(s::override_status_text({K::Forced, 19}),
              "enemy-scaling runtime override: FORCED tier 19/19 (speffect 7200, 7.42x HP / 3.80x atk)");
    EXPECT_EQ(s::override_status_text({K::Seed, 0}), "enemy-scaling runtime override: SEED (normal region targets)");
    EXPECT_EQ(s::override_status_text({K::Paused, 0}),
              "enemy-scaling runtime override: PAUSED; existing enemy effects are left intact until reload or another "
              "sweep");
    EXPECT_EQ(s::overlay_override_text({K::Forced, 5}), "Enemy scaling FORCED to tier 5 (2.27x HP / 1.76x atk)");
    EXPECT_EQ(s::overlay_override_text({K::Paused, 0}), "Enemy scaling PAUSED by runtime override");
    EXPECT_EQ(s::overlay_override_text({K::Seed, 0}), std::nullopt);
    // Decoding and encoding must be exact inverses for the negative words as well as for the end
    // tiers 0 and 19.
    for (std::int32_t word : {-2, -1, 0, 19}) EXPECT_EQ(s::ScalingOverride::decode(word).encode(), word);
}

TEST(InstanceKey, SipHash13UnderTheZeroKey) {
    // Reference values of an independent SipHash-1-3 (zero key) over the 8 key bytes.
    struct Case {
        std::uint32_t low, high;
        std::uint64_t hash;
    };
    // {1, 0} and {0, 1} hash differently, so the low and high halves must not be swapped.
    const Case cases[] = {
        {0, 0, 13646096770106105413ULL},
        {1, 0, 2206609067086327257ULL},
        {0, 1, 6961116553929376407ULL},
        {0x12345678, 0x9abcdef0, 8071290989117442873ULL},
        {0xffffffff, 0xffffffff, 3395815149532668813ULL},
    };
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    for (const auto& c : cases) EXPECT_EQ((s::InstanceKey{c.low, c.high}.hash()), c.hash) << c.low << "," << c.high;
    EXPECT_EQ(s::siphash13({}), 15130871412783076140ULL);
}

TEST(RescaleWatch, RecordCheckSummaryAndCap) {
    w::RescaleWatch watch;
    // The arguments after the watch are the instance, the time in ms, the npc_param id and the max
    // HP that a later check compares with.
    w::record(watch, 1, 1000, 100, 500);
    w::record(watch, 2, 1000, 200, 800);
    // Too early to say anything; then the first report, once.
    EXPECT_EQ(w::check(watch, 1, 500, true, 1999, "ready").outcome, w::Outcome::None);
    // The wait is 1000 ms: 1999 - 1000 is one short, 2000 is due.
    auto failed = w::check(watch, 1, 500, true, 2000, "ready");
    EXPECT_EQ(failed.outcome, w::Outcome::FailedWhileLoaded);
    EXPECT_EQ(failed.text,
              "enemy-scaling recompute: instance 1 npc_param 100 still 500 (unchanged from 500) after 1000ms while "
              "LOADED (status ready) -- loaded/ready is NOT sufficient for a recompute (client#251)");
    // The entry stays in the watch but is marked as reported, so it keeps quiet while nothing
    // changes.
    EXPECT_EQ(w::check(watch, 1, 500, true, 5000, "ready").outcome, w::Outcome::None);
    auto unloaded = w::check(watch, 2, 800, false, 3000, "unloaded");
    EXPECT_EQ(unloaded.outcome, w::Outcome::Unloaded);
    EXPECT_EQ(unloaded.text,
              "enemy-scaling recompute: instance 2 npc_param 200 still 800 (unchanged from 800) after 2000ms -- "
              "UNLOADED (status unloaded). The rung is carried; max_hp is deferred until construction on load, not "
              "forced by re-application (client#188)");
    // The host followed: confirmed and gone.
    EXPECT_EQ(w::check(watch, 2, 1200, true, 3100, "ready").outcome, w::Outcome::Confirmed);
    // A changed HP confirms even after an Unloaded report and with no new 1000 ms wait. The entry
    // is then removed, so the same reading now gives None.
    EXPECT_EQ(w::check(watch, 2, 1200, true, 3200, "ready").outcome, w::Outcome::None);
    // A clock behind the record reads as no time at all.
    w::record(watch, 3, 9000, 300, 10);
    EXPECT_EQ(w::check(watch, 3, 10, true, 100, "ready").outcome, w::Outcome::None);
    // A re-record clears the reported mark.
    w::record(watch, 1, 40000, 100, 500);
    EXPECT_EQ(w::check(watch, 1, 500, true, 41000, "ready").outcome, w::Outcome::FailedWhileLoaded);

    auto sum = w::summary(watch, 40000);
    EXPECT_EQ(sum.entries, 2u);
    EXPECT_EQ(sum.stale, 1u);  // entry 3 at 9000 is over 29999 ms old; entry 1 is fresh

    w::clear(watch);
    // Keys 100 to 611 fill the watch to exactly its cap of 512, with 100 as the oldest.
    for (std::uint64_t k = 0; k < 512; ++k) w::record(watch, 100 + k, k, 1, 1);
    EXPECT_EQ(watch.cap_dropped, 0u);
    w::record(watch, 1000, 600, 1, 1);
    EXPECT_EQ(watch.entries.size(), 512u);
    EXPECT_EQ(watch.cap_dropped, 1u);
    EXPECT_FALSE(watch.entries.contains(100u));
    EXPECT_TRUE(watch.entries.contains(101u));
    EXPECT_TRUE(watch.entries.contains(1000u));
    // A re-recorded entry keeps its place: the next drop takes the oldest recording.
    w::record(watch, 101, 700, 1, 1);
    // 101 is dropped although its time is now 700 and that of 102 is still 2: the cap goes by
    // first insertion, not by timestamp.
    w::record(watch, 1001, 701, 1, 1);
    EXPECT_FALSE(watch.entries.contains(101u));
    EXPECT_EQ(watch.cap_dropped, 2u);
}

TEST(SweepStatistics, CappedSetsMedianAndLines) {
    s::CappedIdSet set;
    // Fifteen ids go in, 20 down to 6, and the second 20 is ignored. text() shows the first 12 in
    // order of insertion and counts the other 3, while full_text() lists them all in ascending
    // order.
    for (std::uint32_t id = 20; id > 5; --id) set.insert(id);
    set.insert(20);
    EXPECT_EQ(set.distinct(), 15u);
    EXPECT_EQ(set.text(), "[20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, +3 more of 15 distinct]");
    EXPECT_EQ(set.full_text(), "[6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]");
    s::CappedIdSet small;
    small.insert(3);
    EXPECT_EQ(small.text(), "[3]");

    s::SweepStats stats;
    stats.census[4] = 3;
    stats.census[7] = 4;
    // Seven samples are too few and eight are enough. Counts are then summed from the lowest tier
    // up until they pass half of 8: 3 at tier 4, 7 at tier 7.
    EXPECT_EQ(stats.census_median(), std::nullopt);  // 7 counted
    stats.census[9] = 1;
    EXPECT_EQ(stats.census_median(), 7u);  // 3, 7 > 4
    stats.unrunged_set = set;
    const auto lines = s::ids_probe_lines(stats, 61000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "enemy-scaling ids unrunged: region 61000 full set of 15 distinct: "
                        "[6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]");

    // A converged sweep doubles the interval up to 240, while a change drops it straight back to
    // 30.
    EXPECT_EQ(s::next_interval(30, true), 60u);
    EXPECT_EQ(s::next_interval(240, true), 240u);
    EXPECT_EQ(s::next_interval(240, false), 30u);
    EXPECT_EQ(s::interval_line(30, 60), "enemy-scaling: repeat interval 30 -> 60 ticks (converged)");
    EXPECT_EQ(s::interval_line(240, 30), "enemy-scaling: repeat interval 240 -> 30 ticks (changed)");

    s::SweepStats quiet;
    quiet.rescaled = 2;
    quiet.left_vanilla = 1;
    quiet.left_vanilla_set.insert(77);
    // The pair is listed below beside a band+rung count of 0, so the count is not taken from the
    // length of this list.
    quiet.band_rung_pairs.emplace_back(7060, 7400);
    quiet.census[5] = 2;
    // The values are positional, and the 2 prints as hp-pending. The area source brings its own
    // leading space, which separates it from "Some(9)". Effect 7060 follows from tier 5 as 7010 +
    // 5 * 10.
    s::SummaryFacts facts{61000, 5, 13, 40, true, 2, 0, 0, 9u, " BAKED"};
    EXPECT_EQ(s::summary_line(quiet, facts),
              "enemy-scaling: region 61000 -> speffect 7060 (tier 5/19, sphere target 13/40, 2.27x HP / 1.76x atk, DLC "
              "region); (re)scaled 2 enemy(ies) (0 of them UNLOADED, whose max_hp recompute is deferred until they "
              "load; recompute CONFIRMED 0, FAILED-while-loaded 0 []; hp-pending 2 session-wide, 0 indefinite, 0 "
              "cap-dropped); unrunged 0 (up-scaled by native tier 0, left vanilla 1 [77], npc_param_ids []), "
              "down-scaled 0 (settled 0, kept 0, cleared 0), area-down 0 across 0 row(s) []; other-in-range 0 []; "
              "band-only 0, band+rung 0 [(7060, 7400)], band_vs_table [], residue 0; area-index Some(9) BAKED from 2 "
              "vanilla-shaped [(5, 2)]; area-placed 0 unrunged across 0 distinct row(s) [], still NoTouch 1");
    // Without a target the line says "unmapped" but still shows the maximum. The text searched for
    // ends in "atk);", which also proves that the DLC part is gone.
    facts.sphere_target.reset();
    facts.area_tier.reset();
    facts.area_source = " UNKNOWN";
    facts.dlc_region = false;
    const auto forced = s::summary_line(quiet, facts);
    EXPECT_NE(forced.find("sphere target unmapped/40, 2.27x HP / 1.76x atk);"), std::string::npos);
    EXPECT_NE(forced.find("area-index None UNKNOWN from"), std::string::npos);

    // The load status 2 comes first in the struct but prints sixth, under its name "active".
    s::Sample sample{2, 99, 100, 8000, 40, 50, {7060, 7400}};
    EXPECT_EQ(s::samples_line(61000, 7060, {sample}),
              "enemy-scaling: SAMPLE region 61000 target 7060 (instance_key, npc_param_id, npc_id, hp, max_hp, "
              "load_status, carried): (99, 100, 8000, 40, 50, active, [7060, 7400])");
    EXPECT_EQ(s::load_status_name(5), "unloading");
}

TEST(SweepFingerprint, OrderAndStatusMatter) {
    s::Fingerprint empty;
    EXPECT_EQ(empty.value(), 0xcbf29ce484222325ULL);
    // a and b hold the same entries in a different order, and c differs from a only in the status
    // of its last entry.
    s::Fingerprint a, b, c;
    a.add(0x1000, 2);
    a.add(0x2000, 2);
    b.add(0x2000, 2);
    b.add(0x1000, 2);
    c.add(0x1000, 2);
    c.add(0x2000, 0);
    EXPECT_NE(a.value(), b.value());
    EXPECT_NE(a.value(), c.value());
    constexpr std::uint64_t k = 0x517cc1b727220a95ULL;
    // Multiplication binds tighter than ^: multiply, fold in the key, multiply again, fold in the
    // status. The multiplying between folds makes order count, and unsigned overflow simply wraps.
    const std::uint64_t one = ((0xcbf29ce484222325ULL * k) ^ 0x1000) * k ^ 2;
    s::Fingerprint single;
    single.add(0x1000, 2);
    // A final 1 is folded in after one add, whereas the empty fingerprint above returns its
    // starting value as it is.
    EXPECT_EQ(single.value(), one ^ 1);
}

}  // namespace scaling_rules_test
