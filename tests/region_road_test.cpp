// Region locks end to end: the whole client in the simulated host against the test server fixture.
// Entering a sealed area kicks the player to the hub grace (or kills them when the warp cannot be
// made), a received lock opens its region, reveals and graces, and a seed without region tables
// keeps the built-in regions cold until one of their locks arrives.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/talk.hpp"
#include "received_road.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "ks_base/log.hpp"

namespace region_road_test {

namespace sim = platform::host::sim;
namespace region = kestrune_tessary::region;
using received_road::Road;

// Items: 7001 a herb; 7010 "Fenmarch Lock", 7011 "Rotmoor Lock" (region locks, no host item).
// Fenmarch opens with 73100 (block 73), Rotmoor with 71300, whose block the game loads later.
std::string room(std::string_view region_keys, std::string_view item_map = R"("7001": 1073745824)") {
    return fmt::format(R"({{
  "seed_name": "Region Seed",
  "games": {{
    "Kestrune": {{"item_name_to_id": {{"Herb": 7001, "Fenmarch Lock": 7010, "Rotmoor Lock": 7011,
                                      "Far Lock": 7012}},
                 "location_name_to_id": {{"Chest": 9001}}}},
    "Lanternfall": {{"item_name_to_id": {{"Oil": 5001}}, "location_name_to_id": {{"Crate": 6001}}}}}},
  "players": [
    {{"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {{}},
     "slot_data": {{"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {{}},
                   "tyIdsToItemIds": {{{}}}{}}}}},
    {{"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {{}}, "locations": {{}}}}]
}})",
                       item_map, region_keys);
}

constexpr std::string_view kTables = R"(,
  "regionOpenFlags": {"Fenmarch Lock": 73100, "Rotmoor Lock": 71300},
  "areaLockFlags": [[30020, 30040, 73100], [31000, 31000, 73100], [30140, 30160, 71300]],
  "lockRevealFlags": {"Fenmarch Lock": [73105]},
  "regionGraces": {"Fenmarch Lock": [73110, 73111], "Rotmoor Lock": [71310]})";

// Fenmarch's first area (folded 30020) on map m60_42, and an open area.
constexpr std::uint32_t kFenmarchArea = 3002000;
constexpr std::uint32_t kRotmoorArea = 3014000;
constexpr std::uint32_t kOpenArea = 1002000;

class RegionRoad : public ::testing::Test {
protected:
    // `apply`: the reconciler's classes ("none" by default: the region steps' own application of
    // locks; with the reconciler owning the flag class the locks are its to apply), none = unset.
    void start(std::string_view room_text, std::vector<std::uint32_t> blocks = {73, 76, 1000},
               std::optional<std::string> apply = "none") {
        kestrune_tessary::reconcile_io::test_support::set_env_reader([apply](std::string_view name) -> std::optional<std::string> {
            if (name == "RECONCILE_APPLY") return apply;
            return std::nullopt;
        });
        region::test_support::reset_area_watch();
        region::reset_unlock_notices();
        road.emplace(room_text);
        road->launch(kOpenArea);
        flags.emplace(road->game->host, to_blocks(blocks));
        // The tick starts once the player has stood in the world for a while.
        ASSERT_TRUE(road->frames_until([&] { return road->core().seed.slot_data_applied && road->core().receive.bound_character; }));
        road->frames(5);
    }
    void TearDown() override {
        flags.reset();
        road.reset();
        region::test_support::reset_area_watch();
        kestrune_tessary::reconcile_io::test_support::set_env_reader({});
    }
    static std::vector<sim::FlagBlock> to_blocks(const std::vector<std::uint32_t>& ids) {
        std::vector<sim::FlagBlock> out;
        for (auto id : ids) out.push_back({id});
        return out;
    }
    void enter(std::uint32_t area) {
        road->world().move_to(area, static_cast<std::uint8_t>(60), static_cast<std::uint8_t>(42));
    }
    std::size_t warps() { return road->world().warps().size(); }

    std::optional<Road> road;
    std::optional<sim::EventFlagMan> flags;
};

TEST_F(RegionRoad, ASealedAreaKicksOnceAndItsLockOpensIt) {
    start(room(kTables));
    ks_base::log::Capture capture;
    enter(kFenmarchArea);
    ASSERT_TRUE(road->frames_until([&] { return warps() == 1; }, 10));
    road->frames(2);
    EXPECT_EQ(road->world().warps(), std::vector<std::uint32_t>{11101950});
    EXPECT_TRUE(flags->get(76970));
    EXPECT_TRUE(capture.contains(
        "kick-watch: play_region 1002000 -> 3002000 (sub 30020); map m60_42; folded 30020; range [30020,30040] flag "
        "73100 = false | start-gate open = true | kick = true"));
    EXPECT_TRUE(
        capture.contains("RegionLock: area 3002000 (Fenmarch Lock) LOCKED -> kick warp to Hearthall (flag 76970 set)"));
    EXPECT_TRUE(capture.contains(
        "[TYC] SEALED REGION: Fenmarch. Come back once you receive \"Fenmarch Lock\". Returning to Hearthall Hold."));
    // The warp is under way and the player comes back where they stood: no second kick.
    road->frames(20);
    EXPECT_EQ(warps(), 1u);

    enter(kOpenArea);
    road->frames(2);
    road->send({7010});
    ASSERT_TRUE(road->frames_until([&] { return flags->get(73100); }));
    EXPECT_TRUE(flags->get(73105));
    EXPECT_TRUE(flags->get(73110) && flags->get(73111));
    // The lock's first sight applies it; the reconcile pass finds nothing left to do.
    EXPECT_TRUE(capture.contains("RegionLock 'Fenmarch Lock' received -> open flag 73100 (stuck=true)"));
    EXPECT_TRUE(capture.contains("RegionLock 'Fenmarch Lock' graces: 2 requested, 2 set, 0 failed"));
    EXPECT_FALSE(capture.contains("has no KS mapping"));

    // A grace the game turned off again is lit once more.
    flags->set(73111, false);
    road->frames(2);
    EXPECT_TRUE(flags->get(73111));

    enter(kFenmarchArea);
    road->frames(10);
    EXPECT_EQ(warps(), 1u);
}

TEST_F(RegionRoad, ALockInABlockTheGameHasNotLoadedIsReconciledUntilTheBlockAppears) {
    start(room(kTables));
    ks_base::log::Capture capture;
    road->send({7011});
    ASSERT_TRUE(road->frames_until(
        [&] { return capture.count("RegionLock 'Rotmoor Lock': received but never applied -- reconciling") >= 3; }));
    EXPECT_TRUE(capture.contains("RegionLock 'Rotmoor Lock' received -> open flag 71300 (stuck=false)"));
    EXPECT_TRUE(capture.contains("RegionLock 'Rotmoor Lock' graces: 1 requested, 0 set, 1 failed = [71310]"));

    flags->add_block(71);
    road->frames(2);
    EXPECT_TRUE(flags->get(71300));
    EXPECT_TRUE(flags->get(71310));
    EXPECT_TRUE(capture.contains("RegionLock 'Rotmoor Lock' received -> open flag 71300 (stuck=true)"));
    capture.clear();
    road->frames(5);
    EXPECT_FALSE(capture.contains("never applied"));
}

// The default mode: the reconciler owns the flag class, so the region steps leave received locks
// alone; a grace of an open region that the game turns off again is the reconciler's to relight.
TEST_F(RegionRoad, WithTheReconcilerOwningTheFlagsItRelightsTheGracesOfAReceivedLock) {
    start(room(kTables), {73, 75, 76, 1000}, std::nullopt);
    ASSERT_TRUE(kestrune_tessary::reconcile_io::owns_flags());
    ks_base::log::Capture capture;
    road->send({7010});
    ASSERT_TRUE(road->frames_until([&] { return flags->get(73100) && flags->get(73110) && flags->get(73111); }));
    EXPECT_TRUE(flags->get(73105));

    flags->set(73111, false);
    ASSERT_TRUE(road->frames_until([&] { return flags->get(73111); }, 30));
    EXPECT_TRUE(capture.contains("[SetFlag 73111]"));
    EXPECT_FALSE(capture.contains("received but never applied"));
    EXPECT_FALSE(flags->get(71310));  // a lock not received lights nothing
}

TEST_F(RegionRoad, AWarpTheHostCannotMakeKillsOnce) {
    start(room(kTables));
    ks_base::log::Capture capture;
    road->world().place_lua_event_manager(false, false);
    enter(kRotmoorArea);
    ASSERT_TRUE(road->frames_until([&] { return road->world().hp() == 0; }, 10));
    road->frames(30);
    EXPECT_TRUE(road->world().warps().empty());
    EXPECT_EQ(capture.count("kick warp FAILED"), 1u);
    EXPECT_TRUE(capture.contains(
        "RegionLock: area 3014000 (Rotmoor Lock) LOCKED -> kick warp FAILED (CSLuaEventManager not resolvable (both "
        "candidates dead)); fallback kill (direct=true)"));
    EXPECT_EQ(capture.count("[TYC] SEALED REGION: Rotmoor. Come back once you receive \"Rotmoor Lock\". Kicked out."), 1u);
}

TEST_F(RegionRoad, TheRandomStartGatesEnforcement) {
    start(room(std::string(kTables) + R"(, "randomStartDoneFlag": 76101)"));
    enter(kFenmarchArea);
    road->frames(30);
    EXPECT_EQ(warps(), 0u);
    flags->set(76101, true);
    ASSERT_TRUE(road->frames_until([&] { return warps() == 1; }, 10));
}

TEST_F(RegionRoad, ASeedWithoutTablesIsColdUntilOneOfItsLocksArrives) {
    ks_base::log::Capture capture;
    start(room("", R"("7001": 1073745824, "7010": 1073745830, "7011": 1073745831, "7012": 1073745832)"));
    EXPECT_TRUE(capture.contains(
        "baked region-lock fallback: unknown lock name(s) [\"Far Lock\"] -- a foreign region granularity this client "
        "cannot map; ignored (rename to the baked '<Region> Lock' names to enforce them)"));
    EXPECT_TRUE(capture.contains(
        "baked region-lock fallback PREPARED: 2 region(s), 23 kick range(s) -- COLD until a scoped '<Region> Lock' is "
        "received"));
    enter(kFenmarchArea);
    road->frames(30);
    EXPECT_EQ(warps(), 0u);

    enter(kOpenArea);
    road->frames(2);
    road->send({7010});
    ASSERT_TRUE(road->frames_until([&] { return flags->get(73100); }));
    EXPECT_TRUE(capture.contains(
        "baked region-lock fallback ARMED: 2 region(s), 23 kick range(s) (first scoped Lock          received)"));
    // Fenmarch is open now; Rotmoor (73207, still off) is sealed.
    enter(kFenmarchArea);
    road->frames(5);
    EXPECT_EQ(warps(), 0u);
    enter(kRotmoorArea);
    ASSERT_TRUE(road->frames_until([&] { return warps() == 1; }, 10));
}

TEST(RespecRoad, AnItemSentDuringARespecLandsAfterTheCoolDown) {
    namespace respec = kestrune_tessary::respec;
    respec::test_support::reset();
    kestrune_tessary::esd_probe::test_support::reset();
    Road road{received_road::kRoom};
    road.launch();
    sim::SimSessionManager session(road.game->host);
    sim::SimTalk talk(road.game->world);
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(150);

    ks_base::log::Capture capture;
    respec::RespecRequested.store(true);
    road.frames(2);
    ASSERT_TRUE(talk.rebirth_menu_open()) << fmt::format("{}", fmt::join(capture.messages(), "\n"));
    EXPECT_TRUE(respec::RespecActive.load());

    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] {
        auto* client = road.core().driver.connected_client();
        return client != nullptr && client->received_items.size() == 1;
    }));
    road.frames(30);
    EXPECT_EQ(road.held(7001), 0u);

    talk.close_rebirth_menu(road.world().attributes(), 2);
    ASSERT_TRUE(road.frames_until([&] { return capture.contains("level and attribute total verified"); }, 10));
    const auto closed_at = road.game->host.frame();
    ASSERT_TRUE(road.frames_until([&] { return road.held(7001) == 1; }));
    // Held for the whole cool-down (2 s = 120 frames), then granted.
    EXPECT_GE(road.game->host.frame() - closed_at, 119u);
    respec::test_support::reset();
}

}  // namespace region_road_test
