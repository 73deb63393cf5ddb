// The game-access operations on the simulated host's character records, the upgrade rule against
// a stand-in game, and the weapon facts the rule reads from the host's tables.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/gameplay/kill_latch.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/weapons.hpp"
#include "platform/host/memory.hpp"

namespace game_access_test {

namespace game = kestrune_tessary::game;
namespace pg = kestrune_tessary::param_guard;
using ks_test::HookSim;

class GameAccessOps : public HookSim {
protected:
    game::GameAccess access;
};

TEST_F(GameAccessOps, KillingALivingPlayerRaisesTheLatchAndTheDeathFlag) {
    // Taking the latch also clears it, so this discards whatever an earlier test left in the
    // process.
    kestrune_tessary::deathlink::take_kill_latch();
    world.set_hp(0);
    // A player who is already dead is not killed again: the call returns false and raises neither
    // latch nor flag.
    EXPECT_FALSE(access.kill_player());
    EXPECT_FALSE(kestrune_tessary::deathlink::take_kill_latch());
    EXPECT_FALSE(flags->get(game::kPlayerDeathFlag));

    world.set_hp(420);
    EXPECT_TRUE(access.kill_player());
    EXPECT_EQ(world.hp(), 0);
    EXPECT_TRUE(flags->get(game::kPlayerDeathFlag));
    EXPECT_TRUE(kestrune_tessary::deathlink::take_kill_latch());
    // The first take consumed the latch, so one kill is reported once.
    EXPECT_FALSE(kestrune_tessary::deathlink::take_kill_latch());

    world.leave_world();
    EXPECT_FALSE(access.kill_player());
}

TEST_F(GameAccessOps, HitPointsAndDeath) {
    struct Case {
        std::int32_t hp;
        bool dead;
    };
    // Death means zero hit points or fewer, so a negative value counts as dead too.
    for (const auto& c : {Case{500, false}, Case{1, false}, Case{0, true}, Case{-5, true}}) {
        world.set_hp(c.hp);
        EXPECT_EQ(access.player_hp(), c.hp);
        EXPECT_EQ(access.player_dead(), c.dead) << c.hp;
    }
    world.leave_world();
    EXPECT_FALSE(access.player_hp().has_value());
    // Without a player there are no hit points to read, and that must not pass for a death.
    EXPECT_FALSE(access.player_dead());
    EXPECT_FALSE(access.player_present());
}

TEST_F(GameAccessOps, ThePlayRegionFollowsTheMainPlayer) {
    world.set_play_region(1002000);
    EXPECT_TRUE(access.player_present());
    EXPECT_EQ(access.play_region_id(), 1002000u);
    EXPECT_EQ(game::play_region_id(), 1002000u);
    world.warp(11101950);  // the player is away while the warp loads
    EXPECT_FALSE(game::play_region_id().has_value());
    // Enough frames for the simulated warp to finish; the region is then readable again with the
    // value set before it.
    world.advance_frames(10);
    EXPECT_EQ(game::play_region_id(), 1002000u);
}

// A WorldChrMan instance below the lowest plausible pointer is not followed, even where memory
// happens to be mapped behind it (a page mapped low on purpose, holding a non-zero main player).
TEST_F(GameAccessOps, AnImplausibleWorldChrManIsNoPlayer) {
    constexpr std::uintptr_t kInstance = 0x8000;
    constexpr std::uintptr_t kPage = 0x20000;
    constexpr std::size_t kPageSize = 0x10000;
    static_assert(kInstance < platform::host::memory::kLowestPointer);
    // For the slot to fall inside the page, the main player's offset must lie between 0x18000 and
    // 0x27FF8. The instance itself stays below the page and below the lowest pointer that is
    // accepted.
    static_assert(kInstance + game::kWorldChrManMainPlayer >= kPage &&
                  kInstance + game::kWorldChrManMainPlayer + 8 <= kPage + kPageSize);
    // The no-replace flag keeps an existing mapping at this address from being overwritten. The
    // system may refuse such a low address, or a kernel that doesn't know the flag may return
    // another one, hence the comparison with the exact address.
    void* page = ::mmap(reinterpret_cast<void*>(kPage), kPageSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page != reinterpret_cast<void*>(kPage)) {
        if (page != MAP_FAILED) ::munmap(page, kPageSize);
        GTEST_SKIP() << "no page can be mapped at " << kPage;
    }
    // A real player is stored in the slot, so following the instance would find one. The rejection
    // below can then come only from the instance address.
    platform::host::memory::write<std::uint64_t>(kInstance + game::kWorldChrManMainPlayer, world.main_player());

    host.set_singleton("WorldChrMan", kInstance);
    EXPECT_FALSE(access.player_present());
    EXPECT_FALSE(game::player_present());
    EXPECT_EQ(game::main_player(), 0u);
    ::munmap(page, kPageSize);

    // With the real instance back the player is found again, which shows that nothing else in the
    // world was hiding it.
    host.set_singleton("WorldChrMan", world.world_chr_man());
    EXPECT_TRUE(game::player_present());
}

TEST_F(GameAccessOps, TheBlessingLevelIsWrittenClamped) {
    struct Case {
        std::int32_t level;
        std::uint8_t written;
    };
    // The level is held to 0 through 20 before it is stored as a byte: -3 is written as 0 and 25
    // as 20.
    for (const auto& c : {Case{-3, 0}, Case{0, 0}, Case{7, 7}, Case{20, 20}, Case{25, 20}}) {
        access.set_blessing_level(c.level);
        EXPECT_EQ(world.blessing_level(), c.written) << c.level;
        EXPECT_EQ(access.blessing_level(), c.written);
    }
    world.leave_world();
    // Outside the world the write has nowhere to go and is dropped.
    access.set_blessing_level(5);
    EXPECT_FALSE(access.blessing_level().has_value());
}

TEST_F(GameAccessOps, TheBossFightWordAndTheOverlayCursor) {
    EXPECT_EQ(game::game_data_word_cc(), 0u);
    world.set_boss_fight_word(0x1234);
    EXPECT_EQ(game::game_data_word_cc(), 0x1234u);

    // Set to 1 first so that the call can be seen to clear it while it raises the mouse byte.
    world.set_menu_byte(1);
    game::set_overlay_cursor();
    EXPECT_EQ(world.menu_byte(), 0);
    EXPECT_EQ(world.mouse_byte(), 1);

    world.leave_world();
    EXPECT_FALSE(game::game_data_word_cc().has_value());
    host.remove_singleton("CSMenuMan");
    // There is nothing to compare here; the check is that the call returns with the singleton
    // missing.
    game::set_overlay_cursor();  // the missing one is skipped
}

TEST_F(GameAccessOps, FlagsAndGrantsGoThroughTheirOwnModules) {
    EXPECT_TRUE(access.set_event_flag(1000100, true));
    EXPECT_TRUE(access.get_event_flag(1000100));
    EXPECT_FALSE(access.grant_item(ks_test::kHerb, 1));  // no hook yet: not ready
    hook_and_prime();
    EXPECT_TRUE(access.grant_item(ks_test::kHerb, 1));
    // A quantity of 0 succeeds without adding anything, which is why the count below is still 1.
    EXPECT_TRUE(access.grant_item(ks_test::kHerb, 0));  // nothing to add is not a refusal
    EXPECT_EQ(world.inventory().held(ks_test::kHerb), 1u);
}

TEST_F(GameAccessOps, WeaponTracksAndCapsFromTheTables) {
    EXPECT_EQ(access.weapon_track_and_cap(ks_test::kRegularWeapon), (pg::WeaponTrack{25, pg::Track::Regular}));
    EXPECT_EQ(pg::weapon_track_and_cap(ks_test::kSomberWeapon), (pg::WeaponTrack{10, pg::Track::Somber}));
    // A cap of 10 does not make a weapon somber: this one is on the regular track with the same
    // cap.
    EXPECT_EQ(pg::weapon_track_and_cap(ks_test::kShortWeapon), (pg::WeaponTrack{10, pg::Track::Regular}));
    EXPECT_EQ(pg::weapon_track_and_cap(4000000).track, pg::Track::Unknown);
    // Without the reinforcement table even a weapon that was known above has no track.
    params->drop(ks_test::sim::holder::ReinforceParamWeapon);
    EXPECT_EQ(pg::weapon_track_and_cap(ks_test::kRegularWeapon).track, pg::Track::Unknown);
}

TEST_F(GameAccessOps, HeldLevelsPerTrackAreCachedForOneAndAHalfSeconds) {
    // The level is what an id adds to its base, and the highest one held on a track counts, so +3
    // and +9 give 9 on the regular track.
    world.place_item(ks_test::kSomberWeapon + 5, 1);
    world.place_item(ks_test::kRegularWeapon + 3, 1);
    world.place_item(ks_test::kRegularWeapon + 9, 1);
    EXPECT_EQ(pg::weapon_track_and_cap_locked(pg::Track::Regular), 9u);
    EXPECT_EQ(pg::weapon_track_and_cap_locked(pg::Track::Somber), 5u);

    world.place_item(ks_test::kSomberWeapon + 7, 1);
    // One millisecond short of the limit the old scan still answers, although a +7 is now held. At
    // 1500 ms the inventory is scanned again.
    host.sleep_for(std::chrono::milliseconds(1499));
    EXPECT_EQ(pg::weapon_track_and_cap_locked(pg::Track::Somber), 5u);
    host.sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pg::weapon_track_and_cap_locked(pg::Track::Somber), 7u);

    // Unreadable later: the last scan answers.
    world.leave_world();
    // The wait makes the cached levels stale, so the answer below comes from falling back on them
    // after the inventory could not be read.
    host.sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(pg::weapon_track_and_cap_locked(pg::Track::Somber), 7u);
}

TEST_F(GameAccessOps, NoScanEverMeansNoHeldLevel) {
    world.leave_world();
    // No value is different from level 0: with no earlier scan to fall back on, the level is
    // unknown.
    EXPECT_FALSE(pg::weapon_track_and_cap_locked(pg::Track::Regular).has_value());
}

TEST_F(GameAccessOps, TheUpgradeTargetOfATrack) {
    world.place_item(ks_test::kSomberWeapon + 5, 1);
    // `held_option` is "/options/auto_upgrade"; the step's own switch (either option) is on
    // throughout and does not bring the held level in by itself.
    struct Case {
        bool stones;
        bool held_option;
        std::uint32_t afforded_somber;
        std::optional<std::uint32_t> target;
    };
    // With stones on, the affordable level is the target, and the held level of 5 joins in when
    // its option is set: the larger of 3 and 5 is 5, of 8 and 5 is 8. With stones off, the
    // affordable level is ignored, even a 9, and the held level decides whatever its option says.
    const Case cases[] = {
        {true, true, 3, 5},    // the larger of afforded and held
        {true, false, 3, 3},   // afforded only
        {false, false, 3, 5},  // held only, whatever is afforded
        {false, true, 9, 5},
        {true, true, 8, 8},
    };
    for (const auto& c : cases) {
        kestrune_tessary::stone_upgrade::set_armed(c.stones);
        kestrune_tessary::stone_upgrade::set_held_level_option(c.held_option);
        kestrune_tessary::upgrades::set_auto_upgrade(true);
        // The first argument is the regular track's level; the cases ask for the somber one, given
        // second.
        kestrune_tessary::stone_upgrade::set_affordable_levels(0, c.afforded_somber);
        EXPECT_EQ(access.blessing_level_cap(true), c.target)
            << c.stones << c.held_option << " afforded " << c.afforded_somber;
    }
    // This option belongs to the process and not to the fixture, so it is switched off again for
    // later tests.
    kestrune_tessary::stone_upgrade::set_held_level_option(false);
}

// A game whose upgrade facts are set by hand.
class StandInGame final : public game::GameAccess {
public:
    bool present = true;
    pg::WeaponTrack weapon{25, pg::Track::Regular};
    std::optional<std::uint32_t> regular = 0;
    std::optional<std::uint32_t> somber = 0;
    bool player_present() const override { return present; }
    // The id is ignored, so a case can give one weapon id whatever track and cap it wants to test.
    pg::WeaponTrack weapon_track_and_cap(std::uint32_t) const override { return weapon; }
    std::optional<std::uint32_t> blessing_level_cap(bool is_somber) const override {
        return is_somber ? somber : regular;
    }
};

TEST(UpgradeRule, RaisesAlongTheEquivalentLevelOfEitherTrackAndNeverLowers) {
    using kestrune_tessary::upgrades::clamp_reinforce_level;
    struct Case {
        const char* what;
        pg::WeaponTrack weapon;
        std::optional<std::uint32_t> regular;
        std::optional<std::uint32_t> somber;
        std::uint32_t id;
        std::uint32_t expected;
    };
    // A target on one track counts on the other in proportion, 25 regular levels to 10 somber
    // ones, rounded down: regular 20 is somber 8, and somber 5 is regular 12. The larger of the
    // weapon's own target and the converted one is used, then limited by its cap, so 12 becomes 10
    // on a short weapon. Targets of 40 end at 25. A missing regular target leaves the id alone
    // even though a somber one is given, as do ids outside 1000000 to 89999999.
    const Case cases[] = {
        {"regular own level", {25, pg::Track::Regular}, 20, 3, 1000000, 1000020},
        {"somber via regular", {10, pg::Track::Somber}, 20, 3, 2000000, 2000008},
        {"regular via somber", {25, pg::Track::Regular}, 0, 5, 1000000, 1000012},
        {"capped by the weapon", {10, pg::Track::Regular}, 0, 5, 1000000, 1000010},
        {"targets clamped", {25, pg::Track::Regular}, 40, 40, 1000000, 1000025},
        {"never lowered", {25, pg::Track::Regular}, 3, 0, 1000007, 1000007},
        {"unknown track", {25, pg::Track::Unknown}, 20, 3, 1000000, 1000000},
        {"no regular target", {25, pg::Track::Regular}, std::nullopt, 3, 1000000, 1000000},
        {"not a weapon", {25, pg::Track::Regular}, 20, 3, 0x40000FA0, 0x40000FA0},
        {"below the weapon range", {25, pg::Track::Regular}, 20, 3, 999999, 999999},
        {"above the weapon range", {25, pg::Track::Regular}, 20, 3, 90000000, 90000000},
    };
    for (const auto& c : cases) {
        StandInGame g;
        g.weapon = c.weapon;
        g.regular = c.regular;
        g.somber = c.somber;
        EXPECT_EQ(clamp_reinforce_level(g, true, c.id), c.expected) << c.what;
    }
    StandInGame g;
    // This target would raise the weapon to 1000020, so the two checks below show that the switch
    // and the missing player each stop the upgrade on their own.
    g.regular = 20;
    EXPECT_EQ(clamp_reinforce_level(g, false, 1000000), 1000000u);
    g.present = false;
    EXPECT_EQ(clamp_reinforce_level(g, true, 1000000), 1000000u);
}

TEST(WeaponLevel, SplitsOnlyWeaponIds) {
    EXPECT_FALSE(pg::split_weapon_level(999999).has_value());
    EXPECT_FALSE(pg::split_weapon_level(90000000).has_value());
    // The highest id accepted. The last two digits are the level and the rest is the base, so it
    // splits into 89999900 and 99.
    auto w = pg::split_weapon_level(89999999);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->base, 89999900u);
    EXPECT_EQ(w->level, 99u);
}

TEST_F(GameAccessOps, TheCarriedListsSkipEntriesOfNoItemCategory) {
    world.place_item(ks_test::kHerb, 2);
    world.place_item(0x30000001, 1);  // no such category
    world.place_key_item(ks_test::kHerb, 3);
    auto entries = kestrune_tessary::inventory::carried_entries();
    ASSERT_TRUE(entries.has_value());
    // The herb appears once in each of the two carried lists and counts as two entries; the item
    // of no category is left out.
    EXPECT_EQ(entries->size(), 2u);
    // Asked for by the goods id without its category bits, and summed over both lists: 2 + 3.
    EXPECT_EQ(kestrune_tessary::inventory::held_goods(0xFA0), 5u);
}

}  // namespace game_access_test
