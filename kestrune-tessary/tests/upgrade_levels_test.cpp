// Weapon upgrade levels on the simulated game: the levels the received stones afford with their
// line, and the upgrade step that raises a weapon id to them (the held level only with its own
// option), capped at the weapon's own last level.

#include <gtest/gtest.h>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "shared/log.hpp"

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
    shared::log::Capture log;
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

}  // namespace upgrade_levels_test
