// The item grant on the simulated host: readiness, the caps of the special goods, the upgrade
// rule, and the probe of what the host answered.

#include <gtest/gtest.h>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/host/warp_hook.hpp"
#include "ks_base/log.hpp"

namespace item_grant_test {

namespace detour = kestrune_tessary::detour;
using detour::GrantOutcome;
using ks_test::HookSim;
using ks_test::kHerb;

// The goods row with a cap of 19 whose first grant also depends on the play region and on
// kFirstFlaskFlag.
constexpr std::uint32_t kFlask = 0x4000251C;

// Adds nothing to HookSim but a suite name. The add-item hook isn't installed here; tests call
// hook_and_prime() or do the two steps themselves.
class ItemGrant : public HookSim {};

// A grant goes through what the hook set up, so without it the answer is Unavailable and the world
// stays as it was.
TEST_F(ItemGrant, NothingIsGrantedBeforeTheHookIsInstalled) {
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Unavailable);
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
}

// Grants use the same host function as pickups, so they must not be treated as pickups by the
// hook. Otherwise a granted herb would be held back and a granted synthetic item would count as a
// check.
TEST_F(ItemGrant, AGrantEntersTheInventoryWithoutPassingItsOwnHook) {
    hook_and_prime();
    detour::configure_vanilla_suppressor({{kHerb, {1000100}}});  // would hold a pickup back
    EXPECT_EQ(detour::grant_item(kHerb, 3), GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(kHerb), 3u);
    EXPECT_TRUE(detour::test_support::pending_pickups().empty());

    // The synthetic id lands in the bag like ordinary goods. Picked up in the game it would have
    // left an entry for take_synthetic_checks().
    EXPECT_EQ(detour::grant_item(ks_test::kSyntheticGoods, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(ks_test::kSyntheticGoods), 1u);
    EXPECT_TRUE(detour::take_synthetic_checks().empty());
}

// Zero and negative quantities answer NothingToAdd, while id 0 answers Dispatched without a call
// to the host. The empty bag and the probe confirm that no dispatch took place, so the outcome
// alone doesn't prove one.
TEST_F(ItemGrant, QuantityZeroAndIdZeroNeverReachTheHost) {
    hook_and_prime();
    EXPECT_EQ(detour::grant_item(kHerb, 0), GrantOutcome::NothingToAdd);
    EXPECT_EQ(detour::grant_item(kHerb, -4), GrantOutcome::NothingToAdd);
    EXPECT_EQ(detour::grant_item(0, 1), GrantOutcome::Dispatched);
    EXPECT_TRUE(world.inventory().normal().empty());
    EXPECT_EQ(detour::add_item_probe_report(0), "add_item_ret=NEVER DISPATCHED");
}

TEST_F(ItemGrant, AGrantRightAfterAWarpWaitsForAFreshPointer) {
    hook_and_prime();
    // Must be installed before the warp, since it is what retires the inventory pointer when the
    // warp is requested.
    kestrune_tessary::warp_hook::install();
    world.warp(11101950);
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Unavailable);

    // The player is back after a few frames, but the primer holds for 3000 ms after the request.
    world.advance_frames(5);
    // Makes sure that the refusal below comes from the primer's hold and not from a missing
    // player.
    ASSERT_TRUE(world.in_world());
    detour::prime_inventory_ptr();
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Unavailable);
    // Advances the simulated clock, not real time. Together with the five frames the hold is over,
    // and priming has to be called again because the earlier call left the pointer unusable.
    host.sleep_for(std::chrono::milliseconds(3000));
    detour::prime_inventory_ptr();
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
}

// The second way back to a usable pointer: the game's own add hands the current inventory to the
// hook, so no primer call and no 3000 ms wait are needed.
TEST_F(ItemGrant, AnAddByTheGameRightAfterAWarpCapturesThePointerAgain) {
    hook_and_prime();
    detour::retire_inventory_ptr_at_warp();
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Unavailable);
    world.pick_up(ks_test::kOrdinaryGoods);
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Dispatched);
}

TEST_F(ItemGrant, ThePrimerNeedsAPlayerAndAFilledSlot) {
    // Installs the hook without priming, because the first prime is what this test watches.
    ASSERT_TRUE(detour::install_add_item_hook().has_value());
    world.leave_world();
    detour::prime_inventory_ptr();
    EXPECT_FALSE(detour::inventory_ptr_usable());
    world.load_character();
    // Opened only now, so the list holds the primer's line alone and its exact comparison isn't
    // disturbed by the loading before.
    ks_base::log::Capture capture;
    detour::prime_inventory_ptr();
    EXPECT_TRUE(detour::inventory_ptr_usable());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{fmt::format(
                                      "primed inventory pointer from rva-slot @ {:#x} (no pickup needed)",
                                      world.player_game_data() + 0x408)});
    detour::prime_inventory_ptr();  // usable: nothing to do
    EXPECT_EQ(capture.messages().size(), 1u);
}

// The epoch starts at 0 and grows by one with each retirement, so the world edge returns 1 and the
// plain advance below returns 2.
TEST_F(ItemGrant, AWorldEdgeRetiresThePointerUntilItIsPrimedAgain) {
    hook_and_prime();
    ks_base::log::Capture capture;
    const auto epoch = detour::retire_inventory_ptr_at_world_edge();
    EXPECT_EQ(epoch, 1u);
    EXPECT_TRUE(capture.contains("inventory-ptr: retired at world edge (epoch 1) -- re-priming before the next grant"));
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Unavailable);
    detour::prime_inventory_ptr();
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(detour::advance_inventory_epoch(), 2u);
    // Advancing the epoch is enough to make a pointer unusable, even though it was primed and used
    // just before.
    EXPECT_FALSE(detour::inventory_ptr_usable());
}

// A character loaded while no tick ran (the connection was down, so no world edge was seen):
// the pointer primed for the previous character is not used, and the next prime takes the bag the
// host's slot now holds.
TEST_F(ItemGrant, APointerTheHostsSlotNoLongerHoldsIsNotUsed) {
    // Nothing retires the pointer here. The grant notices by itself that the slot holds another
    // bag and refuses. The count of 1 at the end shows that only the second grant reached an
    // inventory, the new one.
    hook_and_prime();
    world.load_character({});
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Unavailable);
    detour::prime_inventory_ptr();
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
}

TEST_F(ItemGrant, AFullInventoryIsDispatchedAndShowsOnlyInTheProbe) {
    hook_and_prime();
    // The single place is filled first and the capacity set to 1 afterwards, so any further kind
    // of item finds no room.
    world.place_item(ks_test::kOrdinaryGoods, 1);
    world.set_inventory_capacity(1);
    EXPECT_EQ(detour::add_item_probe_report(kHerb), "add_item_ret=NEVER DISPATCHED");
    // Dispatched says that the host was called, not that the item arrived. The host's refusal
    // shows only in the return value 0x0 and in the result word, which moves from 0 to 4.
    EXPECT_EQ(detour::grant_item(kHerb, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    EXPECT_EQ(detour::add_item_probe_report(kHerb),
              "add_item_ret=0x0 (seq 1) egd_result before=0 after=4 (MOVED) [InventoryFull]");

    // Stacking on a held entry still works; the word moves back to Success.
    EXPECT_EQ(detour::grant_item(ks_test::kOrdinaryGoods, 2), GrantOutcome::Dispatched);
    // The result word persists between dispatches: each "before" is the "after" of the previous
    // one. Here 4 turns into 0; the next success finds 0 already there and is reported as
    // UNCHANGED.
    EXPECT_EQ(detour::add_item_probe_report(ks_test::kOrdinaryGoods),
              "add_item_ret=0x1 (seq 2) egd_result before=4 after=0 (MOVED) [Success]");
    EXPECT_EQ(detour::grant_item(ks_test::kOrdinaryGoods, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(detour::add_item_probe_report(ks_test::kOrdinaryGoods),
              "add_item_ret=0x1 (seq 3) egd_result before=0 after=0 (UNCHANGED) [Success]");

    // A dispatch in a new inventory epoch forgets the records of the old one.
    detour::retire_inventory_ptr_at_world_edge();
    detour::prime_inventory_ptr();
    // Quantity 0 ends before the host is called, so the next line is the first dispatch of the new
    // epoch, and with it the herb's record of sequence 1 is dropped.
    EXPECT_EQ(detour::grant_item(kHerb, 0), GrantOutcome::NothingToAdd);
    EXPECT_EQ(detour::grant_item(0x20000064, 1), GrantOutcome::Dispatched);  // an accessory, no room
    EXPECT_EQ(detour::add_item_probe_report(kHerb), "add_item_ret=NEVER DISPATCHED");
}

// A second copy of an accessory already held is refused with the word 2, which the probe must tell
// apart from the 4 of a full bag.
TEST_F(ItemGrant, AUniqueDuplicateShowsItsKindInTheProbe) {
    hook_and_prime();
    world.place_item(0x20000064, 1);
    EXPECT_EQ(detour::grant_item(0x20000064, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(detour::add_item_probe_report(0x20000064),
              "add_item_ret=0x0 (seq 1) egd_result before=0 after=2 (MOVED) [UniqueItemDuplicate]");
}

TEST(AddResultKind, NamesEachWordOfTheHost) {
    EXPECT_EQ(detour::add_result_kind(0), "Success");
    EXPECT_EQ(detour::add_result_kind(2), "UniqueItemDuplicate");
    EXPECT_EQ(detour::add_result_kind(4), "InventoryFull");
    // A word without a name keeps its number in the text, so it can still be read from the log.
    EXPECT_EQ(detour::add_result_kind(7), "Unknown(7)");
}

class CappedGoods : public HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        hook_and_prime();
    }
};

TEST_F(CappedGoods, AGrantPastTheCapIsDroppedWholeAndWarnedOncePerKind) {
    // With the flag set, the region rule for the first flask is out of the way and only the cap
    // decides.
    flags->set(detour::kFirstFlaskFlag, true);
    world.place_item(kFlask, 18);
    ks_base::log::Capture capture;
    // 18 + 1 reaches the cap of 19 and is allowed; each later grant would make 20 and is dropped.
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::NothingToAdd);
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::NothingToAdd);
    EXPECT_EQ(world.inventory().held(kFlask), 19u);
    auto warns = capture.messages(ks_base::log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0],
              "pot-cap: goods 0x4000251c grant of 1 SUPPRESSED (held 19, cap 19) -- permanent container safety cap "
              "reached; delivery watermark advanced so later TY items are not blocked. Further suppressions on this "
              "row are counted and reported at a world edge.");

    // A new start for the log, so that only the tally is compared. It counts both dropped grants,
    // including the one that gave no line of its own.
    capture.clear();
    const auto epoch = detour::retire_inventory_ptr_at_world_edge();
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{fmt::format(
                  "pot-cap tally (world edge): 2 item(s) suppressed at the permanent safety cap, across 1 row(s): goods "
                  "0x4000251c x2 (2 item(s)). Their TY delivery watermark advanced so later items were not blocked "
                  "(world#692) [epoch {}]",
                  epoch)});
}

TEST_F(CappedGoods, AllOrNothing) {
    flags->set(detour::kFirstFlaskFlag, true);
    world.place_item(kFlask, 17);
    // 17 + 3 is 20, one over the cap. The two that would still fit aren't added either, so the
    // count stays at 17.
    EXPECT_EQ(detour::grant_item(kFlask, 3), GrantOutcome::NothingToAdd);
    EXPECT_EQ(world.inventory().held(kFlask), 17u);
}

TEST_F(CappedGoods, EachKindHasItsOwnCapCountedAcrossBothLists) {
    struct Case {
        std::uint32_t id;
        std::uint32_t normal;
        std::uint32_t key;
        GrantOutcome outcome;
    };
    // The cases share one inventory and run in order: the last places nothing and relies on the 9
    // + 1 of the case before. Counting one list alone would let the second case through, with 5 +
    // 1 or 4 + 1.
    const Case cases[] = {
        {0x4000251D, 4, 4, GrantOutcome::Dispatched},    // 9 after the grant
        {0x40002526, 5, 4, GrantOutcome::NothingToAdd},  // would be 10
        {0x401EA99C, 9, 0, GrantOutcome::Dispatched},
        {0x401EA99C, 0, 0, GrantOutcome::NothingToAdd},  // now 10
    };
    for (const auto& c : cases) {
        if (c.normal) world.place_item(c.id, c.normal);
        if (c.key) world.place_key_item(c.id, c.key);
        EXPECT_EQ(detour::grant_item(c.id, 1), c.outcome) << std::hex << c.id;
    }
}

// A refusal here is Unavailable, not NothingToAdd, and must not set the flag. The first successful
// grant sets it, and from then on the region no longer matters.
TEST_F(CappedGoods, TheFirstFlaskWaitsOutsideTheStartingRegion) {
    world.set_play_region(1001000);
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::Unavailable);
    EXPECT_FALSE(kestrune_tessary::event_flags::get_flag(detour::kFirstFlaskFlag));
    world.set_play_region(10010);
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::Unavailable);

    world.set_play_region(1002000);
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::Dispatched);
    EXPECT_TRUE(kestrune_tessary::event_flags::get_flag(detour::kFirstFlaskFlag));
    world.set_play_region(1001000);  // the flag now stands
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::Dispatched);
    // Two successful grants, two flasks: the refused attempts left nothing behind to arrive later.
    EXPECT_EQ(world.inventory().held(kFlask), 2u);
}

TEST_F(CappedGoods, WithoutAPlayerTheFirstFlaskIsUnavailable) {
    world.leave_world();
    EXPECT_EQ(detour::grant_item(kFlask, 1), GrantOutcome::Unavailable);
}

// With the values (20, 3) the regular weapon gains 20 and the somber one 8, as the tests below
// show.
class GrantUpgrade : public HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        hook_and_prime();
        kestrune_tessary::stone_upgrade::set_armed(true);
        kestrune_tessary::stone_upgrade::set_affordable_levels(20, 3);
    }
};

TEST_F(GrantUpgrade, WeaponsArriveAtTheAffordedLevelOfTheirTrack) {
    ks_base::log::Capture capture;
    EXPECT_EQ(detour::grant_item(ks_test::kRegularWeapon, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(detour::grant_item(ks_test::kSomberWeapon, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(detour::grant_item(ks_test::kShortWeapon + 15, 1), GrantOutcome::Dispatched);  // never lowered
    // The level is added to the weapon id: 1000000 becomes 1000020 and 2000000 becomes 2000008.
    // 3000015 keeps its +15.
    EXPECT_EQ(world.inventory().held(1000020), 1u);
    EXPECT_EQ(world.inventory().held(2000008), 1u);
    EXPECT_EQ(world.inventory().held(3000015), 1u);
    EXPECT_TRUE(capture.contains("auto_upgrade: 0xf4240 -> 0xf4254"));
    EXPECT_TRUE(capture.contains("auto_upgrade: 0x1e8480 -> 0x1e8488"));
    // The probe files the dispatch under the id that was asked for.
    EXPECT_NE(detour::add_item_probe_report(ks_test::kRegularWeapon), "add_item_ret=NEVER DISPATCHED");
}

TEST_F(GrantUpgrade, SwitchedOffWeaponsArriveAsTheyAre) {
    // Undoes the fixture's arming but leaves the levels set, so the switch alone must stop the
    // upgrade.
    kestrune_tessary::stone_upgrade::set_armed(false);
    EXPECT_EQ(detour::grant_item(ks_test::kRegularWeapon, 1), GrantOutcome::Dispatched);
    EXPECT_EQ(world.inventory().held(ks_test::kRegularWeapon), 1u);
}

}  // namespace item_grant_test
