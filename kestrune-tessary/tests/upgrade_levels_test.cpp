// Weapon upgrade levels on the simulated game: the levels the received stones afford with their
// line, and the upgrade step that raises a weapon id to them (the held level only with its own
// option), capped at the weapon's own last level.

#include <gtest/gtest.h>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "ks_base/log.hpp"

namespace upgrade_levels_test {

namespace stone = kestrune_tessary::stone_upgrade;
namespace upgrades = kestrune_tessary::upgrades;

ks_logic::items::StoneTally tally(std::initializer_list<std::pair<std::size_t, std::uint32_t>> counts) {
    ks_logic::items::StoneTally t;
    for (const auto& [slot, n] : counts) t.slots[slot] = n;
    return t;
}

class UpgradeLevels : public ks_test::HookSim {
protected:
    void TearDown() override {
        stone::set_held_level_option(false);
        stone::set_regular_cost_cap(0);
        HookSim::TearDown();
    }
    ks_base::log::Capture log;
};

TEST_F(UpgradeLevels, StonesAffordLevelsWithOneLinePerChange) {
    stone::set_armed(true);
    stone::tick(tally({{1, 12}, {2, 2}, {11, 1}, {12, 2}, {14, 4}}));
    stone::tick(tally({{1, 12}, {2, 2}, {11, 1}, {12, 2}, {14, 4}}));
    EXPECT_EQ(log.count("stone_auto_upgrade: TY history affords regular +4, somber +2"), 1u);
    EXPECT_EQ(stone::affordable_regular(), 4u);
    EXPECT_EQ(stone::affordable_somber(), 2u);
    stone::set_regular_cost_cap(1);
    stone::tick(tally({{1, 3}}));
    EXPECT_TRUE(log.contains("stone_auto_upgrade: TY history affords regular +3, somber +0"));
    // Off: the tally is kept, the levels are not touched.
    stone::set_armed(false);
    stone::tick(tally({}));
    EXPECT_EQ(stone::affordable_regular(), 3u);
}

TEST_F(UpgradeLevels, TheStepRaisesToTheStonesLevelAndLogs) {
    stone::set_armed(true);
    stone::tick(tally({{1, 12}, {2, 2}}));
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kRegularWeapon), ks_test::kRegularWeapon + 4);
    EXPECT_TRUE(log.contains("auto_upgrade: 0xf4240 -> 0xf4244"));
    // A higher level is never lowered.
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kRegularWeapon + 9), ks_test::kRegularWeapon + 9);
    // A held +9 counts only with the held-level option.
    world.place_item(ks_test::kRegularWeapon + 9, 1);
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kRegularWeapon + 1), ks_test::kRegularWeapon + 4);
    stone::set_held_level_option(true);
    host.fake_clock().advance(std::chrono::seconds(2));  // past the held-level cache
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kRegularWeapon + 1), ks_test::kRegularWeapon + 9);
}

TEST_F(UpgradeLevels, SomberStonesRaiseRegularWeaponsWithinTheirCap) {
    stone::set_armed(true);
    stone::tick(tally({{11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}}));
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kRegularWeapon), ks_test::kRegularWeapon + 12);
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kShortWeapon), ks_test::kShortWeapon + 10);
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kSomberWeapon), ks_test::kSomberWeapon + 5);
    stone::set_armed(false);
    EXPECT_EQ(upgrades::auto_upgrade(ks_test::kRegularWeapon), ks_test::kRegularWeapon) << "the step is off";
}

// The stones of a received stream, as the received-item tallies count them, and a received
// weapon granted through the add-item path.
TEST_F(UpgradeLevels, ReceivedStonesRaiseAGrantedWeapon) {
    hook_and_prime();
    stone::set_armed(true);
    const ks_logic::items::ItemMap map{{801, 0x40000000 | 10100}, {802, 0x40000000 | 10101}};
    const ks_logic::items::ItemCounts counts{{801, 6}};
    ks_logic::items::StoneTally t;
    for (const std::int64_t item : {801, 801, 802, 802, 7777}) ks_logic::items::tally_smithing_stones(t, item, map, counts);
    stone::tick(t);
    EXPECT_TRUE(log.contains("stone_auto_upgrade: TY history affords regular +4, somber +0"));
    EXPECT_EQ(kestrune_tessary::detour::grant_item(ks_test::kRegularWeapon, 1), kestrune_tessary::detour::GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(ks_test::kRegularWeapon + 4), 1u);
    EXPECT_TRUE(log.contains("auto_upgrade: 0xf4240 -> 0xf4244"));
    // A higher weapon held does not count without the held-level option: the stones' level.
    world.place_item(ks_test::kRegularWeapon + 9, 1);
    host.fake_clock().advance(std::chrono::seconds(2));
    EXPECT_EQ(kestrune_tessary::detour::grant_item(ks_test::kRegularWeapon + 1, 1), kestrune_tessary::detour::GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(ks_test::kRegularWeapon + 4), 2u);
    // Enough stones for +12: a weapon whose rows stop at +10 arrives at +10.
    ks_logic::items::StoneTally more;
    more.slots[1] = 12;
    more.slots[2] = 12;
    more.slots[3] = 12;
    more.slots[4] = 12;
    stone::tick(more);
    EXPECT_GE(stone::affordable_regular(), 12u);
    EXPECT_EQ(kestrune_tessary::detour::grant_item(ks_test::kShortWeapon, 1), kestrune_tessary::detour::GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(ks_test::kShortWeapon + 10), 1u);
}

}  // namespace upgrade_levels_test
