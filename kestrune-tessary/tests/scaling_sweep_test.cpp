// Enemy scaling on the simulated game: the settle and repeat gates, the rung on every enemy of the
// region, the bands, the host's max-HP recompute and its watch, the co-op bump, the census and
// its latch, the override command, the area toast, and the rune rewards that follow the tier.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/gameplay/rune_rewards.hpp"
#include "kestrune_tessary/gameplay/runes.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace scaling_sweep_test {

namespace sim = platform::host::sim;
namespace scaling = kestrune_tessary::scaling;
namespace rune_rewards = kestrune_tessary::rune_rewards;
namespace ks = ks_logic::scaling;

// Two regions whose tier the host's own scaling bakes (0 and 12), and one it does not. The
// seed keys its targets by folded ids: a player at raw 1002000 stands in region 10020.
constexpr std::int32_t kHome = 61000;
constexpr std::int32_t kFen = 62020;
constexpr std::int32_t kPlainRaw = 1002000;
constexpr std::int32_t kPlain = 10020;

using Ids = std::vector<std::uint32_t>;

sim::SimHost::Options host_options() {
    sim::SimHost::Options o;
    o.build = sim::HostBuild::Ww2620;
    return o;
}

// Slot data with scaling on: every region at the top of the band, and the given extra options.
boost::json::value slot(std::string_view options = "") {
    // The extra options are spliced in right after completion_scaling, so a non-empty string must
    // begin with a comma. Doubled braces are fmt's escape for literal ones. With each target at 10
    // and the maximum also 10, these regions land on the top of the band: tier 19, speffect 7200,
    // unless a ceiling lowers it.
    return boost::json::parse(fmt::format(R"({{"options":{{"completion_scaling":1{}}},
        "regionSphereTargets":{{"{}":10,"{}":10,"{}":10}}}})",
                                          options, kHome, kFen, kPlain));
}

// Drives scaling through the simulated frame loop: SetUp registers a task that calls
// scaling::tick, so advancing frames is what makes sweeps happen. Tests configure a seed, add
// characters, let time pass, then look at speffects, call counts and the captured log.
class ScalingSweep : public ::testing::Test {
protected:
    ScalingSweep() : host(host_options()), world(host) {}

    void SetUp() override {
        scaling::reset_for_test();
        rune_rewards::reset_for_test();
        host.install();
        // The task below is registered against this CSTask singleton, so it has to exist before
        // register_task is called.
        const std::uintptr_t cs_task = host.arena().allocate(0x100);
        host.set_singleton("CSTask", cs_task);
        sim::SimWorld::Character character;
        character.play_region = kHome;
        world.load_character(character);
        chars.emplace(world);
        // The 6 is the player's team, which comes back as player_team=6 in the phantom census
        // line.
        chars->set_player(1, 0, 6);
        ASSERT_TRUE(host.register_task(cs_task, 0, [this] {
                            // A tick may return a text for the player; keeping them in order lets
                            // a test check both the wording and the number of toasts.
                            if (auto text = scaling::tick()) toasts.push_back(*text);
                        }).has_value());
    }
    void TearDown() override {
        scaling::reset_for_test();
        rune_rewards::reset_for_test();
    }

    // Frames until `pred` holds (at most `limit`); the number run.
    template <class Pred>
    int frames_until(Pred pred, int limit = 1000) {
        // The predicate is tested before the first frame, so the result is 0 if it already holds.
        // A result equal to the limit means it may never have held, which is why callers assert
        // that the count is below 1000.
        int n = 0;
        while (!pred() && n < limit) {
            world.advance_frames(1);
            ++n;
        }
        return n;
    }
    // The simulation is counted at 60 frames a second, so 2.4 s is 144 frames. Adding 0.5 before
    // the cast rounds to the nearest frame instead of cutting a product that falls just short of a
    // whole number.
    void seconds(double s) { world.advance_frames(static_cast<int>(s * 60.0 + 0.5)); }

    // Declared before world because members are built in declaration order and world's constructor
    // takes the host.
    sim::SimHost host;
    sim::SimWorld world;
    std::optional<sim::SimCharacters> chars;
    std::vector<std::string> toasts;
    ks_base::log::Capture log;
};

TEST_F(ScalingSweep, ConfigureLinesAndTheCeilingFeature) {
    scaling::configure(boost::json::parse(R"({"options":{"completion_scaling":0.0}})"));
    EXPECT_TRUE(log.contains("enemy-scaling: DISABLED for this seed (completion_scaling is off)"));
    EXPECT_FALSE(scaling::ceiling_feature_armed());
    scaling::configure(boost::json::parse(R"({"options":{"completion_scaling":true},"regionSphereTargets":{}})"));
    // Compares the full list of errors, so the earlier "DISABLED" line must not have been logged
    // at error level.
    EXPECT_EQ(log.messages(ks_base::log::Level::Error),
              std::vector<std::string>{"completion_scaling requested but regionSphereTargets is empty -- enemy scaling "
                                       "left VANILLA"});
    EXPECT_FALSE(scaling::ceiling_feature_armed());
    // The top tier multiplies HP by 7.422. A ceiling of 7.421 falls just short of it, so the band
    // stops at tier 18 (7.33x) and the feature arms; 7.422 admits tier 19, the ceiling cuts
    // nothing and the feature stays unarmed.
    scaling::configure(slot(R"(,"completion_scaling_ceiling":7.421)"));
    EXPECT_TRUE(log.contains("enemy-scaling: enabled (Geographic), 3 region targets, max 10, band = tier 0 (1.14x HP "
                             "/ 1.10x atk) .. tier 18 (7.33x HP / 3.80x atk)"));
    EXPECT_TRUE(scaling::ceiling_feature_armed());
    scaling::configure(slot(R"(,"completion_scaling_ceiling":7.422)"));
    EXPECT_FALSE(scaling::ceiling_feature_armed());
    // Nothing configured: no sweep and no status; a disabled seed leaves the world alone.
    scaling::configure(boost::json::parse("{}"));
    auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    // Five seconds is well past the settle wait, so an untouched enemy means that no sweep ran,
    // not that one was still pending.
    seconds(5);
    EXPECT_EQ(chars->speffects(enemy), Ids{7400});
    EXPECT_EQ(scaling::overlay_status(kHome), std::nullopt);
}

TEST_F(ScalingSweep, EnemiesCarryExactlyTheRungAfterTheSettleWait) {
    const std::int32_t excluded[] = {1002};
    scaling::test_support::set_host_tables(scaling::HostTables{{}, {}, excluded});
    scaling::configure(slot());
    // Six enemies cover the starting states: three with a native effect, one already on the target
    // rung (twice over), one excluded row with no effect, and one that has the rung plus a
    // leftover 7410.
    const auto enemies = chars->fill(3, 1000, {7400});
    const auto ready = chars->add(sim::ChrSetKind::Main, 0, {.npc_param_id = 1001, .speffects = {7200, 7200}});
    const auto plain = chars->add(sim::ChrSetKind::WorldBlock, 7, {.npc_param_id = 1002, .speffects = {}});
    const auto residue = chars->add(sim::ChrSetKind::WorldBlock, 8, {.npc_param_id = 1003, .speffects = {7200, 7410}});
    scaling::reset_on_warp();
    // 144 frames, just short of the 2.5 s (150 frames) that a warp needs to settle. The further
    // 0.3 s below brings it to 162 and lets the sweep run.
    seconds(2.4);
    EXPECT_EQ(chars->speffects(enemies[0]), Ids{7400}) << "swept before the warp settled";
    // Clears the counters so that the totals checked below belong to the first sweep alone.
    chars->reset_calls();
    seconds(0.3);
    for (auto e : enemies) EXPECT_EQ(chars->speffects(e), Ids{7200});
    EXPECT_EQ(chars->speffects(ready), (Ids{7200, 7200})) << "the one already on the rung is left as it is";
    EXPECT_EQ(chars->speffects(plain), Ids{}) << "never up-scaled on the area tier alone";
    EXPECT_EQ(chars->speffects(residue), Ids{7200});
    // Three native enemies and the residue one: one remove per collected id, one add each.
    EXPECT_EQ(chars->add_calls(), 4u);
    // The three native enemies lose one id apiece and the residue one loses two, its 7200
    // included, which makes 3 + 2 = 5. That one then gets 7200 back as its single add.
    EXPECT_EQ(chars->remove_calls(), 5u);
    EXPECT_EQ(log.count("enemy-scaling: settle release after "), 1u);
    const auto summaries = log.count("enemy-scaling: region 61000 -> speffect 7200 (tier 19/19, sphere target 10/10");
    EXPECT_EQ(summaries, 1u);
    EXPECT_TRUE(log.contains("(re)scaled 4 enemy(ies) (0 of them UNLOADED"));
    EXPECT_TRUE(log.contains("left vanilla 1 [1002]"));
    EXPECT_TRUE(log.contains("residue 1;"));
    // The tier baked by the host, 0, is used as the area index although the one enemy counted by
    // the census sits at tier 19.
    EXPECT_TRUE(log.contains("area-index Some(0) BAKED from 1 vanilla-shaped [(19, 1)]"));
    EXPECT_TRUE(log.contains("area-placed 3 unrunged across 1 distinct row(s) [1000]"));
    EXPECT_TRUE(log.contains("enemy-scaling: SAMPLE region 61000 target 7200"));

    // Quiet sweeps back off to 240 ticks, one line per step; the summary is not repeated.
    seconds(12);
    const auto messages = log.messages();
    std::vector<std::string> intervals;
    for (const auto& m : messages) {
        // Collected in log order, so the comparison below checks the sequence of the steps as well
        // as their number.
        if (m.starts_with("enemy-scaling: repeat interval")) intervals.push_back(m);
    }
    EXPECT_EQ(intervals, (std::vector<std::string>{"enemy-scaling: repeat interval 30 -> 60 ticks (converged)",
                                                   "enemy-scaling: repeat interval 60 -> 120 ticks (converged)",
                                                   "enemy-scaling: repeat interval 120 -> 240 ticks (converged)"}));
    EXPECT_EQ(log.count("enemy-scaling: region 61000 -> speffect"), summaries);
    chars->reset_calls();
    // A new enemy changes the fingerprint: swept after 30 ticks, and the interval falls back.
    const auto late = chars->add(sim::ChrSetKind::WorldBlock, 30, {.npc_param_id = 1000, .speffects = {7430}});
    // 36 frames are enough for a 30-tick interval but far too few for the 240-tick one in force,
    // so the new enemy itself must have brought the sweep forward.
    seconds(0.6);
    EXPECT_EQ(chars->speffects(late), Ids{7200});
    EXPECT_TRUE(log.contains("enemy-scaling: repeat interval 240 -> 30 ticks (changed)"));
    // One add in total: the enemies already on the rung are not written again by this sweep.
    EXPECT_EQ(chars->add_calls(), 1u);
}

// Starts counting as soon as a sweep is under way, then steps one frame at a time to see how much
// work a frame does. The total of exactly 1000 adds shows that no enemy is skipped or done twice
// where one slice ends and the next begins.
TEST_F(ScalingSweep, ALargeSweepRunsInBoundedSlicesAndResumes) {
    scaling::configure(slot());
    const auto enemies = chars->fill(1000, 1000, {7400});
    ASSERT_LT(frames_until([] { return scaling::test_support::sweep_in_progress(); }), 1000);
    chars->reset_calls();
    std::vector<std::size_t> adds_per_frame;
    std::optional<std::uintptr_t> late;
    // The limit of 100 frames keeps a sweep that does not finish from hanging the test; the check
    // after the loop then fails.
    while (scaling::test_support::sweep_in_progress() && adds_per_frame.size() < 100) {
        const std::size_t before = chars->add_calls();
        world.advance_frames(1);
        // The counter is cumulative, so the difference across one frame gives that frame's share,
        // to be held against kApplySlice.
        adds_per_frame.push_back(chars->add_calls() - before);
        // A character joining a set the rung walk has passed waits for the next sweep.
        if (!late && chars->add_calls() > 0) {
            late = chars->add(sim::ChrSetKind::Main, 0, {.npc_param_id = 1000, .speffects = {7400}});
        }
    }
    ASSERT_TRUE(late.has_value());
    EXPECT_FALSE(scaling::test_support::sweep_in_progress());
    // The census frames, the rung frames (each within its slice), the closing frame.
    EXPECT_LE(adds_per_frame.size(), (1000 + scaling::kCensusSlice - 1) / scaling::kCensusSlice +
                                         (1000 + scaling::kApplySlice - 1) / scaling::kApplySlice + 2);
    for (std::size_t n : adds_per_frame) EXPECT_LE(n, scaling::kApplySlice);
    EXPECT_EQ(chars->add_calls(), 1000u) << "every enemy once: each frame goes on where the last one stopped";
    for (auto e : enemies) ASSERT_EQ(chars->speffects(e), Ids{7200});
    // The sweep has ended and the latecomer still has its native effect; the second that follows
    // gives the next sweep time to reach it.
    EXPECT_EQ(chars->speffects(*late), Ids{7400});
    EXPECT_TRUE(log.contains("(re)scaled 1000 enemy(ies) (0 of them UNLOADED"));
    seconds(1);
    EXPECT_EQ(chars->speffects(*late), Ids{7200});
}

TEST_F(ScalingSweep, AWarpDropsASweepUnderWay) {
    scaling::configure(slot());
    const auto enemies = chars->fill(1000, 1000, {7400});
    ASSERT_LT(frames_until([] { return scaling::test_support::sweep_in_progress(); }), 1000);
    // Waits past the census until the rung walk has written something, so that the warp interrupts
    // a half-done walk.
    frames_until([&] { return chars->add_calls() > 0; });
    scaling::reset_on_warp();
    // The warp call is followed by one frame, so that a tick can act on it before the state is
    // checked.
    world.advance_frames(1);
    EXPECT_FALSE(scaling::test_support::sweep_in_progress());
    const std::size_t partial = chars->add_calls();
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, 1000u);
    EXPECT_EQ(log.count("enemy-scaling: region 61000 -> speffect"), 0u) << "no summary of a dropped sweep";
    // With the single frame above this makes 145 frames since the warp, still below the 150 it
    // needs to settle.
    seconds(2.4);
    EXPECT_EQ(chars->add_calls(), partial) << "nothing before the warp settles";
    seconds(0.5);
    for (auto e : enemies) ASSERT_EQ(chars->speffects(e), Ids{7200});
    // The counter was not reset after the warp, so the total is the partial count plus the rest. A
    // new sweep that wrote the finished enemies again would go over 1000.
    EXPECT_EQ(chars->add_calls(), 1000u) << "the new sweep leaves the ones already on the rung alone";
}

TEST_F(ScalingSweep, IdsProbeListsCutSetsInFullAndSamplesCanBeSwitchedOff) {
    // The probe setting and the environment variable outlive this test, so both are put back after
    // the run and before the expectations.
    shared::probes::set_from_config({{"scaling_ids", true}});
    ::setenv("KS_SCALING_SAMPLE", "0", 1);
    scaling::configure(slot());
    // The summary prints twelve ids before it cuts the list, so thirteen is the smallest set that
    // shows "+1 more" and makes the probe print the full set.
    for (std::int32_t npc = 2000; npc < 2013; ++npc) {
        chars->add(sim::ChrSetKind::WorldBlock, static_cast<unsigned>(npc), {.npc_param_id = npc, .speffects = {7400}});
    }
    seconds(3);
    ::unsetenv("KS_SCALING_SAMPLE");
    shared::probes::set_from_config({});
    EXPECT_TRUE(log.contains("unrunged 13 (up-scaled by native tier 13, left vanilla 0 [], npc_param_ids [2000, 2001, "
                             "2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, +1 more of 13 distinct])"));
    EXPECT_TRUE(log.contains("enemy-scaling ids unrunged: region 61000 full set of 13 distinct: [2000, 2001, 2002, "
                             "2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012]"));
    EXPECT_TRUE(log.contains("enemy-scaling ids area-moved: region 61000 full set of 13 distinct:"));
    EXPECT_FALSE(log.contains("enemy-scaling: SAMPLE"));
}

TEST_F(ScalingSweep, TargetsAreLookedUpByTheFoldedPlayRegion) {
    struct Case {
        std::uint32_t raw;
        std::uint8_t area, block;
        const char* key;  // the region as the seed keys its target
    };
    // The first two raw ids lie in one region: dropping the last two digits of 1002000 or 1002099
    // gives 10020. For 6101050 that would give 61010, but the seed's key is 10000, so this case
    // needs a different fold.
    const Case cases[] = {{1002000, 60, 42, "10020"}, {1002099, 60, 42, "10020"}, {6101050, 10, 0, "10000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        scaling::reset_for_test();
        // The seed has just the one expected key, so an id folded wrongly finds no target and the
        // enemy is not moved to 7200.
        scaling::configure(boost::json::parse(
            fmt::format(R"({{"options":{{"completion_scaling":1}},"regionSphereTargets":{{"{}":10}}}})", c.key)));
        world.move_to(c.raw, c.area, c.block);
        const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7100}});
        // Drops the lines of the previous case, which could otherwise satisfy the first check or
        // spoil the second.
        log.clear();
        seconds(3);
        EXPECT_EQ(chars->speffects(enemy), Ids{7200});
        EXPECT_TRUE(log.contains(fmt::format("enemy-scaling: region {} -> speffect 7200", c.key)));
        EXPECT_FALSE(log.contains("is not in the sphere wire"));
        chars->remove(enemy);
    }
}

TEST_F(ScalingSweep, BandsFollowTheDecision) {
    // Pairs of npc_param_id and native tier. Against the forced tier 5, row 5000 (tier 16) is too
    // strong and needs a band, while row 5001 (tier 3) is too weak and gets the rung. Row 6000,
    // used below, has no entry.
    const ks::NpcTierRow tiers[] = {{5000, 16}, {5001, 3}};
    const std::int32_t excluded[] = {7000};
    scaling::test_support::set_host_tables(scaling::HostTables{{}, tiers, excluded});
    scaling::configure(slot());
    world.set_play_region(kPlainRaw);  // no area tier: only the table speaks
    // The rung ids seen in these tests fit 7010 + 10 * tier: tier 5 is 7060, tier 16 is 7170 and
    // tier 19 is 7200.
    EXPECT_EQ(scaling::console_command("5"),
              "enemy-scaling runtime override: FORCED tier 5/19 (speffect 7060, 2.27x HP / 1.76x atk)");
    const auto strong = chars->add(sim::ChrSetKind::WorldBlock, 1, {.npc_param_id = 5000, .speffects = {}});
    const auto banded = chars->add(sim::ChrSetKind::WorldBlock, 2, {.npc_param_id = 5000, .speffects = {20018004, 20018027}});
    const auto weak = chars->add(sim::ChrSetKind::WorldBlock, 3, {.npc_param_id = 5001, .speffects = {20018002}});
    const auto kept = chars->add(sim::ChrSetKind::WorldBlock, 4, {.npc_param_id = 6000, .speffects = {20018008}});
    seconds(3);
    EXPECT_EQ(chars->speffects(strong), (Ids{20018004, 20018027})) << "record 2 of the band table";
    EXPECT_EQ(chars->speffects(banded), (Ids{20018004, 20018027}));
    EXPECT_EQ(chars->speffects(weak), Ids{7060}) << "native 3 below tier 5: up to the rung";
    EXPECT_EQ(chars->speffects(kept), Ids{20018008});
    // The one down-scaled is strong, the settled one is banded, which already had the right pair,
    // and the kept one is row 6000, whose band stays because no tier is known for it. The band
    // that weak loses on its way up is not counted as cleared.
    EXPECT_TRUE(log.contains("down-scaled 1 (settled 1, kept 1, cleared 0)"));
    // Tier 16 and above: the band goes, no band comes.
    scaling::console_command("16");
    seconds(1);
    EXPECT_EQ(chars->speffects(strong), Ids{});
    EXPECT_EQ(chars->speffects(banded), Ids{});
    EXPECT_EQ(chars->speffects(weak), Ids{7170});
    EXPECT_TRUE(log.contains("down-scaled 0 (settled 0, kept 1, cleared 2)"));
}

// Sets side by side three enemies that get the same rung: one whose max HP follows, one that is
// not loaded, and one that is loaded while the host holds back the recompute.
TEST_F(ScalingSweep, MaxHpRecomputeIsWatched) {
    scaling::configure(slot());
    const auto loaded = chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    const auto unloaded =
        chars->add(sim::ChrSetKind::WorldBlock, 1, {.npc_param_id = 1001, .speffects = {7400}, .load_status = 0});
    const auto stuck = chars->add(sim::ChrSetKind::WorldBlock, 2, {.npc_param_id = 1002, .speffects = {7400}});
    chars->withhold_recompute(stuck, true);
    seconds(3);
    // The base of 1000 times the top tier's 7.422. The unloaded enemy still reads 1000 although it
    // has been given the rung.
    EXPECT_EQ(chars->max_hp(loaded), 7422);
    EXPECT_EQ(chars->max_hp(unloaded), 1000);
    EXPECT_TRUE(log.contains("(re)scaled 3 enemy(ies) (1 of them UNLOADED"));
    seconds(6);
    // One report each for the unloaded and the stuck enemy. The loaded one recomputed and is not
    // reported.
    EXPECT_EQ(log.count("enemy-scaling recompute: instance"), 2u);
    const auto warns = log.messages(ks_base::log::Level::Warn);
    // A loaded enemy whose HP does not move is a warning; the unloaded one is expected to lag, so
    // its report is logged at another level.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("npc_param 1002 still 1000 (unchanged from 1000) after "), std::string::npos);
    EXPECT_NE(warns[0].find("while LOADED (status active)"), std::string::npos);
    EXPECT_EQ(log.count("npc_param 1001 still 1000 (unchanged from 1000) after"), 1u);
    EXPECT_TRUE(log.contains("-- UNLOADED (status unloaded). The rung is carried"));
    // The unloaded one follows the rung when it loads.
    chars->set_load_status(unloaded, 2);
    // No frames are run after the load status changes: the rung is already on the enemy, so its HP
    // follows without another sweep.
    EXPECT_EQ(chars->max_hp(unloaded), 7422);
}

TEST_F(ScalingSweep, AWarpAndARegionChangeBothSettle) {
    scaling::configure(slot());
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    seconds(0.1);
    scaling::reset_on_warp();
    seconds(2);
    world.set_play_region(kFen);
    // At this point 3.4 s have passed since the warp, but 1.4 s since the region change. Both
    // waits must be over before a sweep, and the next 0.2 s completes the second.
    seconds(1.4);
    EXPECT_EQ(chars->speffects(enemy), Ids{7400}) << "2.5 s since the warp but not 1.5 s since the change";
    seconds(0.2);
    EXPECT_EQ(chars->speffects(enemy), Ids{7200});
    EXPECT_TRUE(log.contains("(region stable 15"));
    EXPECT_TRUE(log.contains("flaps 1)"));
}

TEST_F(ScalingSweep, UnscaledRegionIsLoggedOnce) {
    scaling::configure(slot());
    world.set_play_region(42);
    chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    // Long enough for the region to settle and for the tick to meet it again many times, so a
    // count of 1 shows that the line is not repeated.
    seconds(4);
    EXPECT_EQ(log.count("enemy-scaling: region 42 is not in the sphere wire -- left VANILLA"), 1u);
}

TEST_F(ScalingSweep, CoopPartnersBumpTheTier) {
    // A ceiling of 6.875 keeps the region's own tier at 15 or below. The two partners add 2 x 3 =
    // 6 tiers, and the result stops at the top, 19: the ceiling limits the region tier but not the
    // bump.
    scaling::configure(slot(R"(,"coop_difficulty":3,"completion_scaling_ceiling":6.875)"));
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    chars->add(sim::ChrSetKind::Summon, 0, {.npc_id = 8000, .team = 1});
    chars->add(sim::ChrSetKind::Summon, 0, {.npc_id = 8000, .team = 1});
    // The third summon is hostile: it is listed in the phantom census and scaled like an enemy,
    // but is not counted among the partners, so the log says 2 and not 3.
    chars->add(sim::ChrSetKind::Summon, 0, {.npc_id = 123, .chr_type = 16, .team = 2, .speffects = {7400}});
    seconds(3);
    EXPECT_EQ(chars->speffects(enemy), Ids{7200});
    EXPECT_TRUE(log.contains("enemy-scaling: co-op difficulty engaged -- 2 partner(s) x +3 tier(s) each -> region tier "
                             "bumped to 19"));
    EXPECT_TRUE(log.contains("enemy-scaling: scaled hostile phantom (chr_type=16 team=2 npc_id=123)"));
    EXPECT_TRUE(log.contains("enemy-scaling: phantom census (set,npc_id,chr_type,team) player_team=6: "
                             "[(summon,8000,0,1), (summon,8000,0,1), (summon,123,16,2)]"));
}

TEST_F(ScalingSweep, CensusMedianThenTheLatch) {
    scaling::configure(slot());
    world.set_play_region(kPlainRaw);  // the host bakes no tier here
    // Effect 7060 is the rung of tier 5, so eight such enemies give a median of 5, with no baked
    // value to take precedence in this region.
    chars->fill(8, 1000, {7060, 7400}, 0);
    seconds(3);
    EXPECT_TRUE(log.contains("area-index Some(5) from 8 vanilla-shaped [(5, 8)]"));
    // The first eight are on the target rung by now and no longer count as vanilla-shaped, so this
    // census sees the seven new ones. The index found earlier is held, which the log marks as
    // LATCHED.
    chars->fill(7, 1000, {7060, 7400}, 50);
    seconds(1);
    EXPECT_TRUE(log.contains("area-index Some(5) LATCHED from 7 vanilla-shaped [(5, 7)]"));
}

TEST_F(ScalingSweep, OverrideCommandForcesAndPauses) {
    scaling::configure(slot());
    // The spaces around the number are ignored.
    EXPECT_EQ(scaling::console_command(" 19 "),
              "enemy-scaling runtime override: FORCED tier 19/19 (speffect 7200, 7.42x HP / 3.80x atk)");
    world.set_play_region(42);  // not scaled: forcing does not care
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7060}});
    seconds(3);
    EXPECT_EQ(chars->speffects(enemy), Ids{7200});
    EXPECT_TRUE(log.contains("sphere target unmapped/0"));
    EXPECT_EQ(scaling::overlay_status(42), "Enemy scaling FORCED to tier 19 (7.42x HP / 3.80x atk)");
    // 20 is one past the top tier and -1 one below the bottom; a lone sign or a letter is not a
    // number. Each gets the usage text.
    for (const char* bad : {"20", "-1", "x", "+"}) {
        EXPECT_EQ(scaling::console_command(bad), "usage: !scaling [seed|off|0..19]");
    }
    // Commands are matched without regard to case. Pausing stops new work but undoes nothing, so
    // the later enemy keeps 7060 while the earlier one stays on 7200.
    EXPECT_EQ(scaling::console_command("PAUSE"),
              "enemy-scaling runtime override: PAUSED; existing enemy effects are left intact until reload or another "
              "sweep");
    const auto later = chars->add(sim::ChrSetKind::WorldBlock, 1, {.npc_param_id = 1000, .speffects = {7060}});
    seconds(5);
    EXPECT_EQ(chars->speffects(later), Ids{7060});
    EXPECT_EQ(chars->speffects(enemy), Ids{7200});
    EXPECT_EQ(scaling::overlay_status(42), "Enemy scaling PAUSED by runtime override");
    EXPECT_EQ(scaling::console_command(""), scaling::console_command("off"));
    EXPECT_EQ(scaling::console_command("seed"), "enemy-scaling runtime override: SEED (normal region targets)");
    // Back on the seed's targets, region 42 has none, so the status returns to the unscaled text
    // and forgets the forced tier.
    EXPECT_EQ(scaling::overlay_status(42), "This spot is not part of a scaled region; enemies here are unchanged");
}

TEST_F(ScalingSweep, AreaToastOncePerWarp) {
    const std::int32_t fen_regions[] = {kHome};
    const ks::NamedArea areas[] = {{"Weeping Fen", fen_regions}};
    scaling::test_support::set_host_tables(scaling::HostTables{areas, {}, {}});
    scaling::configure(slot());
    chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    // Eight seconds cover the settle wait and several more sweeps, so a single toast shows that
    // repeated sweeps do not announce the area again.
    seconds(8);
    EXPECT_EQ(toasts, std::vector<std::string>{"Weeping Fen - enemy scaling 7.42x (tier 19 of 19)"});
    EXPECT_EQ(scaling::overlay_status(kHome), "Weeping Fen - enemy scaling 7.42x (tier 19 of 19)");
    scaling::reset_on_warp();
    scaling::reset_on_warp_lines();
    seconds(8);
    // The total is two, one for each stay, so the second stay also announces the area once and not
    // on each sweep.
    EXPECT_EQ(toasts.size(), 2u);
}

// --- rune rewards -------------------------------------------------------------------------------------

class RuneRewards : public ScalingSweep {
protected:
    void SetUp() override {
        // The base SetUp goes first because it installs the host that the parameter repository is
        // built on.
        ScalingSweep::SetUp();
        params.emplace(host);
        load_tables(1000, 5000);
    }
    // Loads both tables afresh, which also lets a test stand in for the host loading another
    // parameter file. Row 11 has no reward and row 12 a small one, to cover the zero case and a
    // reward that scales upwards.
    void load_tables(std::uint32_t enemy_reward, std::uint32_t boss_reward) {
        params->load(sim::holder::NpcParam, sim::npc_table({sim::NpcRow{enemy_reward}.row(10),
                                                            sim::NpcRow{0}.row(11), sim::NpcRow{57}.row(12)}));
        params->load(sim::holder::GameAreaParam, sim::game_area_table({sim::GameAreaRow{0, boss_reward}.row(20)}));
    }
    std::uint32_t enemy(std::uint32_t id) {
        // The reward is read straight from memory at byte 44 of the row, so the tests see what was
        // really written there.
        return platform::host::memory::read<std::uint32_t>(params->row(sim::holder::NpcParam, id) + 44);
    }
    std::pair<std::uint32_t, std::uint32_t> boss() {
        const auto row = params->row(sim::holder::GameAreaParam, 20);
        // The two rewards of an area row are neighbouring 32-bit values at bytes 4 and 8;
        // load_tables leaves the first at 0.
        return {platform::host::memory::read<std::uint32_t>(row + 4), platform::host::memory::read<std::uint32_t>(row + 8)};
    }
    std::optional<sim::ParamRepository> params;
};

TEST_F(RuneRewards, FollowTheTierAndReturnExactly) {
    rune_rewards::configure(boost::json::parse(R"({"options":{"scale_rune_rewards":1}})"));
    EXPECT_TRUE(log.contains("rune-reward-scaling: enabled"));
    EXPECT_TRUE(rune_rewards::apply_scaling(3));
    // A reward is multiplied by the new tier's HP factor and divided by that of its native tier.
    // 1000 is native to tier 12 and drops to 331, while 57 belongs to a lower tier and rises to
    // 91.
    EXPECT_EQ(enemy(10), 331u);
    EXPECT_EQ(enemy(11), 0u);
    EXPECT_EQ(enemy(12), 91u);
    // 5000 is native to tier 19: 5000 * 1.813 / 7.422 is about 1221.4, written as 1221. The zero
    // beside it stays zero.
    EXPECT_EQ(boss(), (std::pair<std::uint32_t, std::uint32_t>{0, 1221}));
    // Two of the three enemy rows are counted, because the one with a zero reward is not
    // rewritten.
    EXPECT_TRUE(log.contains("rune-reward-scaling: tier 3, rewrote 2 enemy and 1 boss reward rows"));
    EXPECT_TRUE(rune_rewards::apply_scaling(19));
    EXPECT_EQ(enemy(10), 1353u);
    EXPECT_TRUE(rune_rewards::apply_scaling(3));
    EXPECT_TRUE(rune_rewards::apply_scaling(3));
    EXPECT_EQ(log.count("rune-reward-scaling: tier 3,"), 2u) << "the same tier writes nothing";
    EXPECT_TRUE(rune_rewards::apply_scaling(12));
    // After going through tiers 3, 19 and 3 the native tier gives exactly 1000 again. Values are
    // worked out from the host's originals and not from the last result, so rounding does not
    // build up.
    EXPECT_EQ(enemy(10), 1000u);
    EXPECT_TRUE(rune_rewards::apply_scaling(19));
    EXPECT_EQ(boss().second, 5000u);

    // A second seed scales from the host's values, not from the last seed's.
    rune_rewards::configure(boost::json::parse(R"({"options":{"scale_rune_rewards":true}})"));
    EXPECT_TRUE(rune_rewards::apply_scaling(3));
    // The table still held tier 19 values when this seed was configured. Scaling from 1353 instead
    // of 1000 would not give 331.
    EXPECT_EQ(enemy(10), 331u);
    // A seed without the option puts the host's values back.
    rune_rewards::configure(boost::json::parse(R"({"options":{"scale_rune_rewards":false}})"));
    EXPECT_TRUE(log.contains("rune-reward-scaling: disabled"));
    EXPECT_EQ(enemy(10), 1000u);
    EXPECT_EQ(enemy(12), 57u);
    EXPECT_EQ(boss().second, 5000u);
    // With the option off the call still reports success but writes nothing.
    EXPECT_TRUE(rune_rewards::apply_scaling(7));
    EXPECT_EQ(enemy(10), 1000u);
}

TEST_F(RuneRewards, NotResidentDefersAndAReloadIsTheNewBaseline) {
    rune_rewards::configure(boost::json::parse(R"({"options":{"scale_rune_rewards":1}})"));
    params->drop(sim::holder::NpcParam);
    // False tells the caller that nothing was applied. The tier is not recorded either, so the
    // same tier can be tried again once the table is back.
    EXPECT_FALSE(rune_rewards::apply_scaling(3));
    EXPECT_TRUE(log.contains("param-guard: rune reward scaling deferred: NpcParam holder 6 has no res-cap 0"));
    EXPECT_EQ(rune_rewards::test_support::applied_tier(), std::nullopt);
    load_tables(2000, 5000);
    EXPECT_TRUE(rune_rewards::apply_scaling(3));
    // The quotient is about 514.5 and is rounded to the nearest whole number.
    EXPECT_EQ(enemy(10), 515u);  // 2000 is native tier 16: 2000 * 1.813 / 7.047
    // The host loads another parameter file: its values are the baseline now.
    load_tables(1000, 5000);
    // Tier 3 is already recorded as applied, and a repeated tier writes nothing, so the record
    // must be cleared before the newly loaded values can be scaled.
    rune_rewards::reset_applied_tier();
    EXPECT_TRUE(rune_rewards::apply_scaling(3));
    // 331 comes from the reloaded 1000; the old baseline of 2000 would have given 515 again.
    EXPECT_EQ(enemy(10), 331u);
}

TEST_F(RuneRewards, SweepsWriteTheRegionTier) {
    scaling::configure(slot());
    rune_rewards::configure(boost::json::parse(R"({"options":{"scale_rune_rewards":1}})"));
    chars->add(sim::ChrSetKind::WorldBlock, 0, {.npc_param_id = 1000, .speffects = {7400}});
    seconds(3);
    // No direct call is made here: the sweep passes its region tier, 19, to the rewards, which
    // raises 1000 to 1353. Later sweeps at the same tier add no second log line.
    EXPECT_EQ(enemy(10), 1353u);
    EXPECT_EQ(log.count("rune-reward-scaling: tier 19,"), 1u);
}

TEST_F(RuneRewards, WriteInTheMainMenuIsRefused) {
    world.set_runes(300);
    // Writing the count that is already there is accepted and logged like any other write.
    EXPECT_TRUE(kestrune_tessary::runes::write(300, "test: same count"));
    EXPECT_TRUE(log.contains("runes: write 300 -> 300 (test: same count)"));
    world.leave_world();
    // Outside the world there is no rune count to read or change, so the write returns false and
    // the log says UNREADABLE in place of an old value.
    EXPECT_FALSE(kestrune_tessary::runes::write(5, "test: menu"));
    EXPECT_TRUE(log.contains(
        "runes: write UNREADABLE -> 5 REFUSED -- GameDataMan is down, rune count UNCHANGED (test: menu)"));
    kestrune_tessary::runes::read_held("at connect");
    EXPECT_TRUE(log.contains("runes: UNREADABLE at connect -- GameDataMan is down (main menu or mid-load)"));
}

}  // namespace scaling_sweep_test
