// The region module's steps outside the lock items, against the simulated game: the capital
// reconciler's tick and warp intercept, the random start, natural keys, grace items and grace
// attunement.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/core_helpers.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/host/warp_hook.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_base/log.hpp"

namespace region_progression_sim_test {

namespace region = kestrune_tessary::region;
namespace respec = kestrune_tessary::respec;
namespace warp_hook = kestrune_tessary::warp_hook;
namespace sim = platform::host::sim;
using region::RegionLockConfig;

// Capital flags, all in block 76.
constexpr std::uint32_t kBurn = 76100, kDone = 76101, kWorldBurn = 76102, kPreBurn = 76103;
// Divided by 100, these give 11050, which is in the ashen list, 11000, which is in the royal list,
// and 12000, which is in neither.
constexpr std::uint32_t kAshenRaw = 1105000, kRoyalRaw = 1100000, kElsewhereRaw = 1200000;

class RegionProgression : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // Block 74 is left out on purpose: the cases about writes that do not take use flags 74001
        // and 74002.
        flags.emplace(host, std::vector<sim::FlagBlock>{{71}, {73}, {76}, {1000}});
        params->load(sim::holder::BonfireWarpParam,
                     sim::bonfire_warp_table({sim::BonfireWarpRow{73110, 11051950}.row(1),
                                              sim::BonfireWarpRow{73111, 11001950}.row(2),
                                              sim::BonfireWarpRow{73112, 11102950}.row(3)}));
        kestrune_tessary::warp::test_support::reset_confirmation();
        region::configure(boost::json::parse("{}"));  // the random start's marks
        reset_respec();
    }
    void TearDown() override {
        // The reconciler's settings live in the module, so an empty object is configured to make
        // it inert again before the next case.
        region::configure_capital_reconciler(boost::json::parse("{}"));
        reset_respec();
        HookSim::TearDown();
    }
    static void reset_respec() {
        respec::RespecRequested.store(false);
        respec::RespecHold.store(false);
    }
    void configure_capital() {
        // The doubled braces are fmt's escape for literal JSON braces. The play regions have to be
        // written as whole numbers; the inert case below shows what a list with 11050.0 leads to.
        region::configure_capital_reconciler(boost::json::parse(fmt::format(
            R"({{"capitalBurnFlag": {}, "capitalBurnDoneFlag": {}, "capitalWorldBurnFlag": {}, "capitalPreBurnFlag": {},
                "capitalAshenPlayRegions": [11050], "capitalRoyalPlayRegions": [11000]}})",
            kBurn, kDone, kWorldBurn, kPreBurn)));
    }
    // Frames of the core tick's capital step.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            // The tick runs before the frame advances, so the first tick sees the position and
            // flags exactly as the case has just set them.
            region::capital_reconcile_tick();
            world.advance_frames(1);
        }
    }
    void stand(std::uint32_t raw, std::uint8_t area = 11, std::uint8_t block = 0) { world.move_to(raw, area, block); }
};

// --- the capital ------------------------------------------------------------------------------------

TEST_F(RegionProgression, TheCapitalIsRefusedOnceByPositionButSetByAWarpThatTheTickThenKeeps) {
    configure_capital();
    stand(kAshenRaw);
    ks_base::log::Capture capture;
    ticks(3);  // the latch is clear: nothing at all
    EXPECT_EQ(capture.count("capital"), 0u);

    flags->set(kDone, true);
    // Set beforehand so that the warp's pre_burn: Some(false) has something to clear; otherwise
    // the later check of kPreBurn would pass without any write.
    flags->set(kPreBurn, true);
    ticks(5);
    EXPECT_EQ(capture.count("capital reconciler armed: burn-done flag 76101 is set -- 76100 now reconciled"), 1u);
    // Five ticks in the same place give one refusal line, so the reconciler remembers that it has
    // refused and does not log every frame.
    EXPECT_EQ(capture.count("REFUSED: standing in an Ashen bucket"), 1u);
    EXPECT_FALSE(flags->get(kBurn));

    // From the royal capital, a warp to an ashen grace: explicit intent writes burn on.
    stand(kRoyalRaw);
    ticks(1);
    // The intercept runs from the warp hook, so the hook has to be installed before the warp is
    // requested.
    warp_hook::install();
    // The intercept sees the warp's target and not the grace: 11051950 less 1000 is 11050950, the
    // number in the log line below.
    ASSERT_TRUE(kestrune_tessary::warp::warp_to_grace(11051950).has_value());
    EXPECT_TRUE(capture.contains("capital warp intercept: target 11050950 -> writes CapitalWrites { burn: Some(true), "
                                 "world_burn: Some(true), pre_burn: Some(false) }"));
    EXPECT_TRUE(flags->get(kBurn) && flags->get(kWorldBurn) && !flags->get(kPreBurn));
    // The warp lands in the ashen capital: the tick keeps what the warp wrote.
    stand(kAshenRaw);
    capture.clear();
    // Position alone was refused in this same place earlier. Here the flags already hold the ashen
    // state from the warp, and ten ticks must neither undo it nor log a write of their own.
    ticks(10);
    EXPECT_TRUE(flags->get(kBurn));
    EXPECT_EQ(capture.count("capital reconcile: writes"), 0u);

    // Standing somewhere else: the live decision takes over and burns nothing.
    stand(kElsewhereRaw);
    ticks(2);
    EXPECT_FALSE(flags->get(kBurn));
    EXPECT_FALSE(flags->get(kWorldBurn));
    // pre_burn: None means that the flag is left as it is, unlike the Some(false) that the warp
    // wrote.
    EXPECT_EQ(capture.count("capital reconcile: writes CapitalWrites { burn: Some(false), world_burn: Some(false), "
                            "pre_burn: None }"),
              1u);

    // An intercept that still sees the player where the warp began: the tick leaves its writes
    // alone while the player stands there, and takes over once they are somewhere else.
    stand(kRoyalRaw);
    ticks(1);
    // Called directly, without a warp, so the player really does stay in the royal capital. If the
    // tick judged by position at once, it would clear the burn flag that the intercept has just
    // written.
    region::capital_warp_intercept(11050950);
    ticks(10);
    EXPECT_TRUE(flags->get(kBurn));
    stand(kElsewhereRaw);
    ticks(1);
    EXPECT_FALSE(flags->get(kBurn));
}

TEST_F(RegionProgression, AnInertCapitalWritesNothingAndSaysWhy) {
    ks_base::log::Capture capture;
    // The ashen region is a double here and the world-burn and pre-burn keys are left out. The
    // module treats such a set as not configured at all and does not work with the part it can
    // read.
    region::configure_capital_reconciler(boost::json::parse(
        R"({"capitalBurnFlag": 76100, "capitalBurnDoneFlag": 76101, "capitalAshenPlayRegions": [11050.0],
            "capitalRoyalPlayRegions": [11000]})"));
    EXPECT_TRUE(capture.contains("capital reconciler INERT: capital* slot_data keys absent (option off or old tyworld)"));
    EXPECT_TRUE(capture.contains("shop-flags: configured 0 capital release re-key row(s)"));
    // The latch is set so that it cannot be the reason for the silence: an inert reconciler must
    // write nothing from the tick or from the intercept.
    flags->set(kDone, true);
    stand(kAshenRaw);
    ticks(2);
    region::capital_warp_intercept(11050950);
    EXPECT_FALSE(flags->get(kBurn));

    // Configured, with the latch clear: the intercept tells why it cannot write.
    flags->set(kDone, false);
    configure_capital();
    capture.clear();
    region::capital_warp_intercept(11050950);
    EXPECT_TRUE(capture.contains("capital warp intercept: target 11050950 -> no write -- burn-done latch clear"));
    EXPECT_FALSE(flags->get(kBurn));
}

// --- the random start ---------------------------------------------------------------------------------

struct StartRun {
    std::vector<std::string> notices;
    // The index of the first call that returned a notice, counted from zero; it stays -1 when none
    // did.
    int acted_at = -1;
};

class RandomStart : public RegionProgression {
protected:
    void SetUp() override {
        RegionProgression::SetUp();
        // The first two values are the done flag and the warp flag, and the third is the area that
        // triggers the start. Standing at raw 1800000 gives 18000 and matches.
        config.random_start = {73001, 73002, 18000, 0};
        warp_hook::install();
    }
    StartRun run(int frames) {
        StartRun out;
        for (int i = 0; i < frames; ++i) {
            if (auto notice = region::random_start_tick(config)) {
                if (out.acted_at < 0) out.acted_at = i;
                out.notices.push_back(*notice);
            }
            world.advance_frames(1);
        }
        return out;
    }
    RegionLockConfig config;
};

TEST_F(RandomStart, AFreshCharacterWarpsFiveSecondsAfterFirstSight) {
    stand(1800000, 18, 0);
    ks_base::log::Capture capture;
    const auto result = run(400);
    EXPECT_EQ(result.notices, std::vector<std::string>{"Warping to your start region..."});
    // Five seconds at 60 frames each make 300 calls. One frame of tolerance allows for where the
    // count begins.
    EXPECT_NEAR(result.acted_at, 300, 1);
    EXPECT_TRUE(flags->get(73001) && flags->get(73002));
    // The grace requested is 11102950, and the warp target is that number less 1000.
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(capture.contains("RandomStart: trigger consumed in area 18000 (done 73001 / warp 73002)"));
    EXPECT_TRUE(capture.contains("RandomStart: fresh start -> warp to grace 11102950 requested"));
}

TEST_F(RandomStart, AnOldSaveOnlyGetsItsNoticeAndADoneSaveNothing) {
    // Raw 1200000 gives 12000, which is not the trigger area 18000, so the character counts as
    // already under way and is not moved.
    stand(1200000, 12, 0);
    const auto result = run(400);
    EXPECT_EQ(result.notices, std::vector<std::string>{"Region-lock enforcement armed."});
    EXPECT_TRUE(world.warps().empty());

    // Another process, the same save: the done flag reads set.
    region::configure(boost::json::parse("{}"));
    // Configuring again clears only the module's own marks. The event flags stay as they were, so
    // the done flag alone must keep the notice from coming back.
    EXPECT_TRUE(run(400).notices.empty());
}

TEST_F(RandomStart, ARespecHoldsTheStartUntilItIsOver) {
    stand(1800000, 18, 0);
    respec::RespecHold.store(true);
    EXPECT_TRUE(run(400).notices.empty());
    // The trigger must not be used up during the hold; with the done flag set, the start would be
    // lost once the respec ended.
    EXPECT_FALSE(flags->get(73001));
    respec::RespecHold.store(false);
    // Two frames are enough because the 400 held frames already cover the 300 of the wait: a
    // respec delays the action but not the clock.
    EXPECT_EQ(run(2).notices, std::vector<std::string>{"Warping to your start region..."});
}

TEST_F(RandomStart, AStuckWarpFlagStillWarpsWithAWarning) {
    config.random_start.warp_flag = 74002;  // block 74 is not loaded: the write never lands
    stand(1800000, 18, 0);
    ks_base::log::Capture capture;
    EXPECT_EQ(run(400).notices, std::vector<std::string>{"Warping to your start region..."});
    EXPECT_TRUE(capture.contains("RandomStart: warp flag 74002 did not take (done flag 73001 did) -- going on"));
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});

    // A done flag that does not take: tried again, never done.
    region::configure(boost::json::parse("{}"));
    config.random_start.done_flag = 74001;
    // The notice depends on the done flag reading back as set. Flag 74001 never does, so 400
    // frames bring no notice.
    EXPECT_TRUE(run(400).notices.empty());
}

TEST_F(RandomStart, LeavingTheWorldDoesNotRestartTheWait) {
    stand(1800000, 18, 0);
    EXPECT_TRUE(run(120).notices.empty());
    world.leave_world();
    EXPECT_TRUE(run(600).notices.empty());
    world.load_character();
    stand(1800000, 18, 0);
    // Only 120 frames passed in the world, short of the 300 needed. Acting within two more shows
    // that the wait runs from first sight and that the 600 frames away count towards it.
    EXPECT_EQ(run(2).notices.size(), 1u);
}

// --- natural keys, grace items, attunement -----------------------------------------------------------

TEST_F(RegionProgression, NaturalKeysBloomOnTheirTrigger) {
    RegionLockConfig config;
    config.region_open_flags = {{"Fenmarch Lock", 73100}, {"Rotmoor Lock", 73200}};
    config.region_graces = {{"Fenmarch Lock", {73110, 73111}}};
    config.lock_reveal_flags = {{"Fenmarch Lock", {73105}}};
    // Each trigger lists items, flags, names to count and the count needed. A lock blooms when any
    // one of its triggers holds, so Fenmarch needs either the Tide Key or flag 71001. Rotmoor
    // needs two different names, and Y listed twice counts once.
    config.natural_key_triggers = {
        {"Fenmarch Lock", {{{"Tide Key"}, {}, {}, 0}, {{}, {71001}, {}, 0}}},
        {"Rotmoor Lock", {{{}, {}, {"X", "Y", "Y"}, 2}}},
        {"Nowhere Lock", {{}}},  // no open flag: never blooms
        {"Open Lock", {{}}},     // an empty trigger always holds
    };
    config.region_open_flags.emplace("Open Lock", 73250);
    region::ReceivedNames received{"Y"};
    ks_base::log::Capture capture;
    region::natural_keys_tick(config, received);
    EXPECT_FALSE(flags->get(73100) || flags->get(73200));
    EXPECT_TRUE(flags->get(73250));

    flags->set(71001, true);
    region::natural_keys_tick(config, received);
    EXPECT_TRUE(flags->get(73100) && flags->get(73110) && flags->get(73111) && flags->get(73105));
    // The four flags are the open flag 73100, the graces 73110 and 73111, and the reveal 73105.
    EXPECT_TRUE(capture.contains("Natural-key 'Fenmarch Lock' satisfied -> bloomed region (4 flag(s) set)"));
    EXPECT_FALSE(flags->get(73200));  // one distinct count name of two

    received.insert("X");
    region::natural_keys_tick(config, received);
    EXPECT_TRUE(flags->get(73200));
    capture.clear();
    region::natural_keys_tick(config, received);
    EXPECT_EQ(capture.count("Natural-key"), 0u);

    // The item trigger alone blooms a region the game closed again.
    flags->set(71001, false);
    // The open flag 73100 is still set, so only the cleared reveal shows that the region needs
    // work. With 71001 cleared as well, the Tide Key has to be what satisfies the lock.
    flags->set(73105, false);
    received.insert("Tide Key");
    region::natural_keys_tick(config, received);
    EXPECT_TRUE(flags->get(73105));
}

TEST_F(RegionProgression, GraceItemsAreRelitAfterAReload) {
    RegionLockConfig config;
    config.grace_items = {{"Grace of the Mire", 73300}, {"Grace Unheld", 73301}};
    const region::ReceivedNames received{"Grace of the Mire"};
    ks_base::log::Capture capture;
    EXPECT_EQ(region::apply_grace_items(config, received), std::vector<std::string>{"Grace of the Mire"});
    // The result names only the graces lit by this call, so a caller can announce them without
    // repeats.
    EXPECT_TRUE(region::apply_grace_items(config, received).empty());
    EXPECT_FALSE(flags->get(73301));

    world.reload_save(*flags, {73300});
    world.advance_frames(10);
    EXPECT_FALSE(flags->get(73300));
    // The event flag is the only record of a lit grace. Once the reload has cleared it, the same
    // item lights it again and is reported again.
    EXPECT_EQ(region::apply_grace_items(config, received), std::vector<std::string>{"Grace of the Mire"});
    EXPECT_EQ(capture.count("GraceItem 'Grace of the Mire' -> grace flag 73300 lit"), 2u);
}

TEST_F(RegionProgression, AttunementBloomsAtItsThreshold) {
    RegionLockConfig config;
    // The values are the threshold, the members and the graces to light. With 73401 alone set, its
    // double entry must count once: 1 of 2, so Mire stays closed. A threshold of 0 with no members
    // holds at once.
    config.grace_attunement = {{"Mire", {2, {73401, 73401, 73402, 73403}, {73410, 73411}}},
                               {"Always", {0, {}, {73420}}}};
    ks_base::log::Capture capture;
    flags->set(73401, true);
    flags->set(73411, true);  // lit by the player already
    EXPECT_EQ(region::grace_attunement_tick(config), std::vector<std::string>{"Always"});
    EXPECT_FALSE(flags->get(73410));

    flags->set(73403, true);
    EXPECT_EQ(region::grace_attunement_tick(config), std::vector<std::string>{"Mire"});
    EXPECT_TRUE(flags->get(73410));
    // Both graces belong to the group, but 73411 was lit before, so only 73410 counts as lit here.
    EXPECT_TRUE(capture.contains("grace-attunement: 'Mire' attuned (2/2 touched) -- lit 1 more grace(s)"));
    EXPECT_TRUE(region::grace_attunement_tick(config).empty());
    EXPECT_EQ(kestrune_tessary::core::count_set_event_flags({73401, 73402, 73403, 73410}), 3u);
}

}  // namespace region_progression_sim_test

namespace region_progression_sim_test {

TEST_F(RegionProgression, ALargeAttunementTableIsSpreadOverFrames) {
    RegionLockConfig config;
    for (std::uint32_t g = 0; g < 40; ++g) {
        // The threshold of 0 makes every group ready at once, so the ten clear members only add to
        // the work. Graces take 73500 to 73539 and members 73600 to 73999, the end of block 73;
        // more groups would need another block.
        region::GraceAttunement group{0, {}, {73500 + g}};
        for (std::uint32_t m = 0; m < 10; ++m) group.members.push_back(73600 + g * 10 + m);
        config.grace_attunement.emplace(fmt::format("Group {}", g), std::move(group));
    }
    const auto first = region::grace_attunement_tick(config);
    EXPECT_GT(first.size(), 0u);
    EXPECT_LT(first.size(), 40u);
    const auto second = region::grace_attunement_tick(config);
    // The two results together must name 40 groups: fewer would mean that a group was left
    // waiting, more that one was reported twice. The loop below then checks each grace itself.
    EXPECT_EQ(first.size() + second.size(), 40u);
    for (std::uint32_t g = 0; g < 40; ++g) EXPECT_TRUE(flags->get(73500 + g)) << g;
}

}  // namespace region_progression_sim_test
