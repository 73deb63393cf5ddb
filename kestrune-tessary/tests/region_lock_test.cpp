// Applying region locks against the simulated game's event flags, the lock riders, the baked
// fallback's arming, and the area-lock watch's decisions and notices.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/slot_data.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/integrations/tandem_probe.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "ks_base/log.hpp"

namespace region_lock_test {

namespace region = kestrune_tessary::region;
namespace respec = kestrune_tessary::respec;
namespace sim = platform::host::sim;
using region::RegionLockConfig;

// The cases share one small configuration that each may overwrite before it calls the module. A
// flag's block is its number divided by 1000, so all of these sit in block 73 except Rotmoor's
// 71300 and 71310, which therefore cannot read back as set.
class RegionLock : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // Block 71 is not loaded by the game yet.
        flags.emplace(host, std::vector<sim::FlagBlock>{{73}, {76}, {1000}});
        // The area watch and the warp confirmation are kept by the modules, not by the fixture, so
        // without these resets a case would start from whatever region and warp the previous one
        // left behind.
        region::test_support::reset_area_watch();
        kestrune_tessary::warp::test_support::reset_confirmation();
        config.region_open_flags = {{"Fenmarch Lock", 73100}, {"Rotmoor Lock", 71300}, {"Crestal Lock", 73120}};
        config.lock_reveal_flags = {{"Fenmarch Lock", {73105}}};
        config.region_graces = {{"Fenmarch Lock", {73110, 73111}}, {"Rotmoor Lock", {71310}}};
        config.lock_grant_items = {{"Fenmarch Lock", {1073741824u, 4294967295u}}, {"Loose Lock", {5}}};
    }
    // The respec flags are global. They are cleared here too, because a case that ended early with
    // one of them set would leave the area watch suspended for the cases after it.
    void TearDown() override {
        region::test_support::reset_area_watch();
        respec::RespecRequested.store(false);
        respec::RespecHold.store(false);
        HookSim::TearDown();
    }
    // A raw play region divided by 100 gives the number that lock ranges use: 3002000 becomes
    // 30020. Area and block only form the map name in the watch's log line, m60_42 with the
    // defaults.
    void stand(std::uint32_t raw, std::uint8_t area = 60, std::uint8_t block = 42) { world.move_to(raw, area, block); }

    RegionLockConfig config;
};

TEST_F(RegionLock, ApplyingALock) {
    ks_base::log::Capture capture;
    EXPECT_TRUE(region::apply_region_lock(config, "Fenmarch Lock"));
    EXPECT_TRUE(flags->get(73100) && flags->get(73105) && flags->get(73110) && flags->get(73111));
    EXPECT_EQ(capture.messages(ks_base::log::Level::Info),
              (std::vector<std::string>{"RegionLock 'Fenmarch Lock' received -> open flag 73100 (stuck=true)",
                                        "RegionLock 'Fenmarch Lock' graces: 2 requested, 2 set, 0 failed"}));

    // Again, with a reveal and a grace the game turned off: both set again, no first application.
    flags->set(73105, false);
    flags->set(73111, false);
    capture.clear();
    // The result tells whether this call opened the region, not whether it wrote anything: 73100
    // was already set, so it is false although the reveal and the grace are written again.
    EXPECT_FALSE(region::apply_region_lock(config, "Fenmarch Lock"));
    EXPECT_TRUE(flags->get(73105) && flags->get(73111));
    EXPECT_TRUE(capture.contains("RegionLock 'Fenmarch Lock' re-applied (open flag 73100 already set)"));
    EXPECT_FALSE(capture.contains("NO region_graces"));

    // An open flag without a grace entry.
    capture.clear();
    // The result follows the open flag alone, so it is true without any grace. The warning belongs
    // to the first application, and the repeat below has to stay silent about it.
    EXPECT_TRUE(region::apply_region_lock(config, "Crestal Lock"));
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
              (std::vector<std::string>{
                  "RegionLock 'Crestal Lock': NO region_graces entry (cfg.region_graces empty or key mismatch)"}));
    capture.clear();
    EXPECT_FALSE(region::apply_region_lock(config, "Crestal Lock"));
    EXPECT_FALSE(capture.contains("NO region_graces"));

    // A block the game does not hold: nothing reads back, nothing claims success.
    capture.clear();
    // The result comes from reading 71300 back after the write. The flag stays clear, so the call
    // must return false, and the grace summary lists 71310 as failed instead of counting the
    // request as done.
    EXPECT_FALSE(region::apply_region_lock(config, "Rotmoor Lock"));
    EXPECT_TRUE(capture.contains("RegionLock 'Rotmoor Lock' received -> open flag 71300 (stuck=false)"));
    EXPECT_TRUE(capture.contains("RegionLock 'Rotmoor Lock' graces: 1 requested, 0 set, 1 failed = [71310]"));

    // A name in no table.
    capture.clear();
    // Lock names are matched with their case, and a name that matches nothing is passed over
    // without a log line.
    EXPECT_FALSE(region::apply_region_lock(config, "fenmarch lock"));
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(RegionLock, RidersOnlyWhileTheRegionIsClosed) {
    EXPECT_EQ(region::lock_item_open_flags(config, "Fenmarch Lock"), (std::vector<std::uint32_t>{1073741824u, 4294967295u}));
    // A rider needs both an item row and an open flag: Loose Lock has items but no flag to tell
    // whether it is closed, and Rotmoor Lock has a flag but no items.
    EXPECT_TRUE(region::lock_item_open_flags(config, "Loose Lock").empty());
    EXPECT_TRUE(region::lock_item_open_flags(config, "Rotmoor Lock").empty());
    flags->set(73100, true);
    EXPECT_TRUE(region::lock_item_open_flags(config, "Fenmarch Lock").empty());
}

TEST_F(RegionLock, ReconcilingNeedsAPlayerAndAReceivedLock) {
    ks_base::log::Capture capture;
    world.leave_world();
    region::reconcile_received_locks(config, {"Fenmarch Lock"});
    EXPECT_FALSE(flags->get(73100));
    world.load_character();
    // Herb is received but is no lock, so it is passed over. Crestal Lock is configured but not
    // received, so its flag 73120 must stay clear.
    region::reconcile_received_locks(config, {"Fenmarch Lock", "Herb"});
    EXPECT_TRUE(flags->get(73100) && flags->get(73110));
    EXPECT_FALSE(flags->get(73120));
    EXPECT_EQ(capture.count("received but never applied"), 1u);
    // The open flag now reads set, so this call has nothing to report. The capture still holds the
    // earlier line, which is why the count stays at one.
    region::reconcile_received_locks(config, {"Fenmarch Lock"});
    EXPECT_EQ(capture.count("received but never applied"), 1u);
}

// The co-op trace hears each flag the reconcile writes once: the flag writes report themselves.
TEST_F(RegionLock, AReconciledLockIsTracedOnce) {
    // The trace is shared by the whole process, so it is reset before the case and again after it,
    // keeping other writes out of the count and these writes out of later cases.
    kestrune_tessary::tandem_probe::test_support::reset_trace();
    (void)kestrune_tessary::tandem_probe::trace_start();
    region::reconcile_received_locks(config, {"Fenmarch Lock"});
    const auto lines = kestrune_tessary::tandem_probe::trace_stop();
    kestrune_tessary::tandem_probe::test_support::reset_trace();
    std::string attempts;
    for (const auto& l : lines)
        if (l.starts_with("TY flag-write attempts")) attempts = l;
    // Each search starts one character past the previous hit; starting at the hit itself would
    // find it again forever.
    std::size_t at = 0, count = 0;
    while ((at = attempts.find("(73100, true)", at)) != std::string::npos) ++count, ++at;
    EXPECT_EQ(count, 1u) << attempts;
}

TEST_F(RegionLock, ALargeSeedIsRelitOverAFewFrames) {
    // 40 open regions of 20 graces each, every grace turned off by a save reload.
    RegionLockConfig big;
    region::ReceivedNames received;
    std::vector<std::uint32_t> graces;
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::string lock = fmt::format("Region {} Lock", i);
        // A stride of 21 leaves room for one open flag and its 20 graces. The last region opens at
        // 73819 and its graces end at 73839, so everything stays inside the loaded block 73.
        const std::uint32_t open = 73000 + i * 21;
        big.region_open_flags.emplace(lock, open);
        // With the open flags already set, the reconcile goes through relighting graces and not
        // through a first application.
        flags->set(open, true);
        for (std::uint32_t g = 1; g <= 20; ++g) {
            big.region_graces[lock].push_back(open + g);
            graces.push_back(open + g);
        }
        received.insert(lock);
    }
    auto lit = [&] { return std::count_if(graces.begin(), graces.end(), [&](std::uint32_t g) { return flags->get(g); }); };
    region::reconcile_received_locks(big, received);
    // One call must make progress but may not light all 40 * 20 = 800 graces, so the work of a
    // call is bounded. Four more calls have to finish it. No simulated frame passes between them,
    // so progress comes from the calls alone.
    EXPECT_GT(lit(), 0);
    EXPECT_LT(lit(), 800);
    for (int frame = 0; frame < 4; ++frame) region::reconcile_received_locks(big, received);
    EXPECT_EQ(lit(), 800);
}

TEST_F(RegionLock, ArmingKeepsAnOpenFlagTheSlotDataGave) {
    config.region_open_flags = {{"Fenmarch Lock", 70001}};
    config.area_lock_ranges = {{1, 1, 70001}};
    const std::vector<std::string> names{"Fenmarch Lock", "Rotmoor Lock"};
    region::baked_fallback_prepare(config, names);
    ASSERT_TRUE(config.baked_fallback);
    // Arming waits for a received name that is one of the prepared locks. Herb is not, so the
    // prepared fallback stays pending for the next call.
    EXPECT_FALSE(region::baked_fallback_arm(config, {"Herb"}));
    EXPECT_TRUE(region::baked_fallback_arm(config, {"Rotmoor Lock"}));
    EXPECT_FALSE(config.baked_fallback);
    EXPECT_EQ(config.region_open_flags.at("Fenmarch Lock"), 70001u);
    // This flag comes from the baked table, since the configuration above names only Fenmarch
    // Lock. This number and the 24 ranges below follow that table and change with it.
    EXPECT_EQ(config.region_open_flags.at("Rotmoor Lock"), 73207u);
    EXPECT_EQ(config.area_lock_ranges.size(), 24u);
    // Arming used up the prepared fallback, so a second call with the same lock has nothing left
    // to merge and returns false.
    EXPECT_FALSE(region::baked_fallback_arm(config, {"Rotmoor Lock"}));

    // Nothing in the table: nothing prepared, and no PREPARED line.
    RegionLockConfig other;
    ks_base::log::Capture capture;
    const std::vector<std::string> foreign{"Far Lock"};
    region::baked_fallback_prepare(other, foreign);
    EXPECT_FALSE(other.baked_fallback);
    EXPECT_FALSE(capture.contains("PREPARED"));
    EXPECT_TRUE(capture.contains("unknown lock name(s) [\"Far Lock\"]"));
}

TEST_F(RegionLock, TwoCoveringRangesKickAndNameTheFirst) {
    config.region_open_flags = {{"Open Lock", 73001}, {"Sealed Lock", 73002}};
    // Both ranges cover 30020. The first one's flag is set and the second one's is clear, and one
    // closed range is enough to kick. The notice and the log still take their name and flag from
    // the first covering range, hence "Open" beside "flag 73001 = true".
    config.area_lock_ranges = {{30020, 30040, 73001}, {30020, 30020, 73002}};
    flags->set(73001, true);
    ks_base::log::Capture capture;
    stand(3002000);
    const auto notice = region::enforce_area_lock(config);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, "SEALED REGION: Open. Come back once you receive \"Open Lock\". Returning to Hearthall Hold.");
    EXPECT_TRUE(flags->get(region::kKickFlag));
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(capture.contains(
        "kick-watch: play_region 2147483648 -> 3002000 (sub 30020); map m60_42; folded 30020; range [30020,30040] "
        "flag 73001 = true | start-gate open = true | kick = true"));
}

// The steps of one tick share one lookup of the player; a kick's warp takes the player away, and
// the steps after it see that as they would without the shared lookup.
TEST_F(RegionLock, TheTicksPlayerIsTheHostsUntilAKickWarpTakesItAway) {
    config.region_open_flags = {{"Sealed Lock", 73002}};
    config.area_lock_ranges = {{30020, 30020, 73002}};
    stand(3002000);
    {
        // The shared lookup lasts as long as this object, so the inner braces mark the extent of
        // one tick. The checks after them run without it.
        const region::TickPlayer player;
        const std::uintptr_t before = kestrune_tessary::game::main_player();
        // Without a real player here, the comparisons below would hold with zero on both sides and
        // prove nothing.
        ASSERT_NE(before, 0u);
        EXPECT_EQ(region::tick_main_player(), before);
        EXPECT_EQ(region::tick_play_region_id(), kestrune_tessary::game::play_region_id());
        EXPECT_TRUE(region::tick_player_present());
        ASSERT_TRUE(region::enforce_area_lock(config));
        // The host unpublished the player for the warp: the next step asks again and finds none.
        EXPECT_EQ(kestrune_tessary::game::main_player(), 0u);
        EXPECT_EQ(region::tick_main_player(), 0u);
        EXPECT_EQ(region::tick_play_region_id(), std::nullopt);
        EXPECT_EQ(region::tick_player_present(), kestrune_tessary::game::player_present());
    }
    // Outside a tick every call asks the host.
    world.advance_frames(10);
    // The ten frames let the warp finish, so the player exists again.
    EXPECT_NE(region::tick_main_player(), 0u);
    EXPECT_EQ(region::tick_main_player(), kestrune_tessary::game::main_player());
    world.leave_world();
    EXPECT_EQ(region::tick_main_player(), 0u);
    EXPECT_FALSE(region::tick_player_present());
}

TEST_F(RegionLock, NoticesForTheCapitalAndForAFlagOfNoEntry) {
    config.region_open_flags = {{"Ostmere Lock", 73980}};
    // Flag 73555 belongs to no entry in region_open_flags. At 30020 the notice still finds the
    // name Fenmarch, while 50000 with the same flag stays unresolved, so the name there depends on
    // the area and not on the flag.
    config.area_lock_ranges = {{11000, 11000, 73980}, {30020, 30020, 73555}, {50000, 50000, 73555}};
    stand(1100000, 11, 0);
    EXPECT_EQ(region::enforce_area_lock(config),
              "SEALED REGION: Ostmere. Come back once you receive \"Ostmere Lock\". The Great Runes open the game's own "
              "seal here, not the region Lock. Returning to Hearthall Hold.");
    world.advance_frames(10);
    // Leaving the sealed area lets the next entry kick again.
    stand(1002000);
    // The watch sees a position only when it is called, so this call in open country is what lets
    // it notice that the player left.
    EXPECT_EQ(region::enforce_area_lock(config), std::nullopt);
    stand(3002000);
    EXPECT_EQ(region::enforce_area_lock(config),
              "SEALED REGION: Fenmarch. Come back once you receive \"Fenmarch Lock\". Returning to Hearthall Hold.");
    world.advance_frames(10);
    stand(1002000);
    EXPECT_EQ(region::enforce_area_lock(config), std::nullopt);
    ks_base::log::Capture capture;
    stand(5000000);
    EXPECT_EQ(region::enforce_area_lock(config),
              "SEALED REGION (area 5000000). Come back once you receive this region's Lock. Returning to Hearthall Hold.");
    EXPECT_TRUE(capture.contains("RegionLock: area 5000000 (<unresolved>) LOCKED -> kick warp to Hearthall"));
}

TEST_F(RegionLock, TheWatchHoldsDuringARespecAndLogsOnlyChanges) {
    config.area_lock_ranges = {{30020, 30040, 73100}};
    ks_base::log::Capture capture;
    stand(1002000, 10, 2);
    EXPECT_EQ(region::enforce_area_lock(config), std::nullopt);
    // The position has not changed since the call before, so the decision is not logged a second
    // time.
    EXPECT_EQ(region::enforce_area_lock(config), std::nullopt);
    EXPECT_EQ(capture.count("kick-watch:"), 1u);
    EXPECT_TRUE(capture.contains(
        "kick-watch: play_region 2147483648 -> 1002000 (sub 10020); map m10_02; folded 10020; NO lock range covers it "
        "(1 ranges) | start-gate open = true"));

    stand(3002000);
    // The two respec flags are tried one at a time, because either alone must suspend the kick.
    respec::RespecHold.store(true);
    EXPECT_EQ(region::enforce_area_lock(config), std::nullopt);
    respec::RespecHold.store(false);
    respec::RespecRequested.store(true);
    EXPECT_EQ(region::enforce_area_lock(config), std::nullopt);
    respec::RespecRequested.store(false);
    EXPECT_TRUE(world.warps().empty());
    // A suspended call must not count the entry as handled: the player has not moved, and the kick
    // still comes once both flags are clear.
    EXPECT_TRUE(region::enforce_area_lock(config));
}

TEST_F(RegionLock, UnlockNoticesOncePerSeed) {
    region::reset_unlock_notices();
    EXPECT_TRUE(region::note_unlocked_once("Fenmarch"));
    EXPECT_FALSE(region::note_unlocked_once("Fenmarch"));
    EXPECT_TRUE(region::note_unlocked_once("Rotmoor"));
    region::reset_unlock_notices();
    EXPECT_TRUE(region::note_unlocked_once("Fenmarch"));
    // The names already noted outlive the case, so they are cleared again for whatever runs next.
    region::reset_unlock_notices();
}

TEST(SlotDataU32Array, NonNegativeIntegersModulo2To32InOrder) {
    // Elements of the wrong kind are dropped, not turned into zero: -1 is negative, 2.0 is a
    // double and "7" is a string. Larger integers wrap: 4294967297 is 2^32 + 1 and gives 1, and
    // 18446744073709551615 is 2^64 - 1 and gives 4294967295.
    const auto elements = boost::json::parse(R"([73100, -1, 2.0, "7", 4294967297, 18446744073709551615, 0])");
    EXPECT_EQ(kestrune_tessary::slot_data::collect_u32_array(&elements),
              (std::vector<std::uint32_t>{73100, 1, 4294967295u, 0}));
}

}  // namespace region_lock_test
