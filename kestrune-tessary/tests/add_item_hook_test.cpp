// The add-item hook on the simulated host's own item path: synthetic check goods become queued
// locations, placeholders and uncollected vanilla items are held back, everything else passes
// (raised on the way when automatic upgrades are on), and nothing inside the hook reaches the host.

#include <gtest/gtest.h>

#include <thread>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "shared/crash_registries.hpp"
#include "ks_base/log.hpp"

namespace add_item_hook_test {

namespace detour = kestrune_tessary::detour;
using ks_test::HookSim;
using ks_test::kHerb;
using ks_test::kOrdinaryGoods;
using ks_test::kSyntheticGoods;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Puts the add-item hook on the simulated host before each test. If the install fails, the
// assertion stops SetUp and the test body does not run, so no test passes on the bare host path.
class AddItemHook : public HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        ASSERT_TRUE(detour::install_add_item_hook().has_value());
    }
};

TEST_F(AddItemHook, SyntheticCheckGoodsFromASecondThreadBecomeAQueuedLocation) {
    ks_base::log::Capture capture;
    std::uint64_t result = 99;
    std::thread loader([&] { result = world.pick_up(kSyntheticGoods); });
    loader.join();

    EXPECT_EQ(result, 0u);
    // Taking empties the queue, which is why the second take has to find nothing.
    EXPECT_EQ(detour::take_synthetic_checks(), std::vector<std::uint64_t>{7001});
    EXPECT_TRUE(detour::take_synthetic_checks().empty());
    EXPECT_EQ(world.inventory().held(kSyntheticGoods), 0u);
    EXPECT_TRUE(capture.contains("TY check: synthetic 0x4039ada1 -> location 7001"));
}

TEST_F(AddItemHook, EveryPickupStampsTheHooksEntryAndItsWayOut) {
    auto& stamps = shared::crash_handler::registries().stamps;
    constexpr auto kNever = shared::crash_handler::QuiescenceStamps::kNever;
    // The placeholder row is 4000, the low bits of kHerb's 0x40000FA0. This is what sends the herb
    // down the held-back path.
    kestrune_tessary::check_lots::configure({}, {}, {}, {}, 4000);
    // Queued, passed through to the host, and held back: three ways out of the hook.
    for (std::uint32_t goods : {kSyntheticGoods, kOrdinaryGoods, kHerb}) {
        SCOPED_TRACE(goods);
        // Both stamps go back to kNever on each round, or the values of the previous item would
        // satisfy the checks. Entry and exit may fall in the same millisecond, so the order check
        // allows them to be equal.
        stamps.add_item(true, kNever);
        stamps.add_item(false, kNever);
        world.pick_up(goods);
        EXPECT_NE(stamps.add_item_entry_ms(), kNever);
        EXPECT_NE(stamps.add_item_exit_ms(), kNever);
        EXPECT_GE(stamps.add_item_exit_ms(), stamps.add_item_entry_ms());
    }
}

TEST_F(AddItemHook, PickupsFromSeveralThreadsAreAllQueued) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) world.pick_up(kSyntheticGoods);
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads with 25 pickups each make 100 entries. They are all the same goods, so this also
    // shows that repeats are not merged.
    EXPECT_EQ(detour::take_synthetic_checks().size(), 100u);
}

TEST_F(AddItemHook, GoodsBelowTheSyntheticRangeEnterTheInventory) {
    // The result is 1 for a quantity of 2, so it tells that the pickup went through and is not the
    // number of items.
    EXPECT_EQ(world.pick_up(kOrdinaryGoods, 2), 1u);
    EXPECT_EQ(world.inventory().held(kOrdinaryGoods), 2u);
    EXPECT_TRUE(detour::take_synthetic_checks().empty());
}

TEST_F(AddItemHook, ASyntheticIdWithoutARowPassesThroughWithOneWarning) {
    ks_base::log::Capture capture;
    // This id is in the synthetic range but has no goods row to give a location. Holding it back
    // would lose the item, so it enters the inventory, and the warning is logged once for each
    // pickup, two in all.
    world.pick_up(0x4039ADA2);
    world.pick_up(0x4039ADA2);
    EXPECT_EQ(world.inventory().held(0x4039ADA2), 2u);
    EXPECT_TRUE(detour::take_synthetic_checks().empty());
    EXPECT_EQ(capture.count("synthetic id 0x4039ada2 but goods row unresolved; passing through"), 2u);
}

// The placeholder is matched with the category bits left out: 0x40000FA0 and 0x00000FA0 both come
// to 4000. The result is 0 and no location is queued, since the grant delivers the item.
TEST_F(AddItemHook, TheConfiguredPlaceholderIsSuppressedWithoutQueueingWhateverItsCategory) {
    kestrune_tessary::check_lots::configure({}, {}, {}, {}, 4000);
    ks_base::log::Capture capture;
    EXPECT_EQ(world.pick_up(kHerb), 0u);
    EXPECT_EQ(world.pick_up(4000), 0u);  // a weapon id with the same low bits
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    EXPECT_EQ(world.inventory().held(4000), 0u);
    EXPECT_TRUE(detour::take_synthetic_checks().empty());
    EXPECT_TRUE(capture.contains("check-lots: placeholder pickup 0x40000fa0 suppressed (TY grant delivers the item)"));
}

TEST_F(AddItemHook, TheFirstPickupConfirmsWhereThePrimerReadsThePointer) {
    ks_base::log::Capture capture;
    world.pick_up(kHerb);
    world.pick_up(kHerb);
    // The pointer seen by the hook has to equal the address worked out from the player's data at
    // +0x408. The second pickup adds no line, as the confirmation is logged once.
    const std::uintptr_t p = world.player_game_data() + 0x408;
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn), std::vector<std::string>{});
    EXPECT_EQ(capture.count("inventory-ptr CONFIRM: static == game"), 1u);
    EXPECT_TRUE(capture.contains(fmt::format("inventory-ptr CONFIRM (rva-slot): *(base+{:#x}) == game ({:#x})",
                                             ks_test::sim::build_info(*host.build()).addresses.inventory_slot, p)));
    const auto s = detour::inventory_ptr_state();
    EXPECT_EQ(s.pointer, p);
    EXPECT_TRUE(s.add_item_seen);
    EXPECT_TRUE(detour::inventory_ptr_usable());
}

class VanillaSuppressor : public AddItemHook {
protected:
    static constexpr std::uint32_t kFlag = 1000100;
    static constexpr std::uint32_t kOtherFlag = 1000101;
};

// No sync has run, so there is no collected set to say that the check is done, and a mapped item
// is held back and noted with its flags. Goods missing from the map are not touched.
TEST_F(VanillaSuppressor, ArmedWithoutACollectedSetEveryMappedPickupIsHeldBack) {
    detour::configure_vanilla_suppressor({{kHerb, {kFlag}}});
    ks_base::log::Capture capture;
    EXPECT_EQ(world.pick_up(kHerb), 0u);
    EXPECT_EQ(world.pick_up(kOrdinaryGoods), 1u);  // not mapped
    EXPECT_EQ(world.inventory().held(kHerb), 0u);
    ASSERT_EQ(detour::test_support::pending_pickups().size(), 1u);
    EXPECT_EQ(detour::test_support::pending_pickups()[0].flags, std::vector<std::uint32_t>{kFlag});
    EXPECT_TRUE(capture.contains("vanilla-suppress: pickup 0x40000fa0 suppressed (check not yet collected"));
}

TEST_F(VanillaSuppressor, ACollectedCheckLetsTheRePickupThrough) {
    detour::configure_vanilla_suppressor({{kHerb, {kFlag}}});
    // Sync installs the collected set that later pickups are compared with. Having kFlag in it is
    // enough; the test sets no live event flag.
    detour::sync_pending_pickups({kFlag});
    ks_base::log::Capture capture;
    EXPECT_EQ(world.pick_up(kHerb), 1u);
    EXPECT_EQ(world.inventory().held(kHerb), 1u);
    EXPECT_TRUE(capture.contains("vanilla-suppress: pickup 0x40000fa0 passed (check already collected — re-pickup)"));
}

TEST_F(VanillaSuppressor, ALiveFlagReleasesOnlyWhenNoFlagIsShared) {
    // An empty set still counts as installed but releases nothing, so the outcomes below depend on
    // the live flags alone.
    detour::sync_pending_pickups({});
    flags->set(kFlag, true);

    // Two items share kFlag, so a live flag cannot tell which one was collected. Release by flag
    // is turned off for this map, and the herb stays held although its flag is on.
    detour::configure_vanilla_suppressor({{kHerb, {kFlag}}, {kOrdinaryGoods, {kFlag}}});
    EXPECT_FALSE(detour::test_support::flag_release_enabled());
    EXPECT_EQ(world.pick_up(kHerb), 0u);

    // Listing a flag twice under one item is not sharing, so release by flag is on. The herb's
    // flag is set and it passes, while kOtherFlag is clear and the ordinary goods are held.
    detour::configure_vanilla_suppressor({{kHerb, {kFlag, kFlag}}, {kOrdinaryGoods, {kOtherFlag}}});
    EXPECT_TRUE(detour::test_support::flag_release_enabled());
    EXPECT_EQ(world.pick_up(kHerb), 1u);
    EXPECT_EQ(world.pick_up(kOrdinaryGoods), 0u);
}

TEST_F(VanillaSuppressor, ARecheckWorksAgainstTheInstalledSetAndNeedsOne) {
    detour::configure_vanilla_suppressor({{kHerb, {kFlag}}, {kOrdinaryGoods, {kFlag}}});
    world.pick_up(kHerb);
    ASSERT_EQ(detour::test_support::pending_pickups().size(), 1u);
    flags->set(kFlag, true);
    EXPECT_FALSE(detour::recheck_pending_pickups());  // no poll has installed a set yet
    EXPECT_EQ(detour::test_support::pending_pickups().size(), 1u);

    // The set holds only kOtherFlag, so the entry goes because kFlag is live. Sharing stops a flag
    // from letting a new pickup through, not from settling one already pending.
    detour::sync_pending_pickups({kOtherFlag});
    EXPECT_TRUE(detour::test_support::pending_pickups().empty());
    world.pick_up(kHerb);  // shared flag: only the collected set releases a pickup
    flags->set(kFlag, false);
    // The return value says that the recheck could run, not that it removed something: here it is
    // true and the entry stays.
    EXPECT_TRUE(detour::recheck_pending_pickups());
    EXPECT_EQ(detour::test_support::pending_pickups().size(), 1u);
    flags->set(kFlag, true);
    EXPECT_TRUE(detour::recheck_pending_pickups());
    EXPECT_TRUE(detour::test_support::pending_pickups().empty());
}

TEST_F(VanillaSuppressor, PendingPickupsResolveSilentlyOrExpireWithARescueLine) {
    detour::configure_vanilla_suppressor({{kHerb, {kFlag}}, {kOrdinaryGoods, {kOtherFlag}}});
    world.pick_up(kHerb);
    world.pick_up(kOrdinaryGoods);
    ASSERT_EQ(detour::test_support::pending_pickups().size(), 2u);

    host.sleep_for(seconds(5));
    flags->set(kFlag, true);
    ks_base::log::Capture capture;
    detour::sync_pending_pickups({});
    ASSERT_EQ(detour::test_support::pending_pickups().size(), 1u);
    EXPECT_EQ(detour::test_support::pending_pickups()[0].item_id, kOrdinaryGoods);
    EXPECT_TRUE(capture.messages(ks_base::log::Level::Warn).empty());

    // 5000 + 14999 = 19999 ms since the pickup, one short of the 20 s limit; the next millisecond
    // reaches it.
    host.sleep_for(milliseconds(14999));
    detour::sync_pending_pickups({});
    EXPECT_EQ(detour::test_support::pending_pickups().size(), 1u);

    host.sleep_for(milliseconds(1));
    world.pick_up(kOrdinaryGoods);  // a fresh copy: kept while the old one expires
    detour::sync_pending_pickups({});
    // The age belongs to each entry and not to the item id: the old copy expires with one warning,
    // and the copy made just now stays pending.
    auto warns = capture.messages(ks_base::log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0],
              "vanilla-suppress: pickup 0x4039ada0 was suppressed 20s ago and its check never collected or fired -- "
              "the suppressor likely ate an item the player placed on the ground (Leave) or a farmed copy of a lot-less "
              "check ware (#759/#321). Rescue: `!give 0x4039ada0 1` in the client console.");
    EXPECT_EQ(detour::test_support::pending_pickups().size(), 1u);
}

TEST_F(VanillaSuppressor, AnEmptyMapLeavesTheSuppressorInert) {
    ks_base::log::Capture capture;
    detour::configure_vanilla_suppressor({});
    EXPECT_TRUE(capture.contains("vanilla suppressor INERT: checkItemFlags empty/absent in slot_data"));
    EXPECT_EQ(world.pick_up(kHerb), 1u);
}

TEST_F(VanillaSuppressor, APoisonedSuppressorLockIsContainedAndTheItemPasses) {
    detour::configure_vanilla_suppressor({{kHerb, {kFlag}}});
    // The failure now happens inside the hook on each pickup. It must not travel into the host, so
    // it is counted and logged with its number, and the item goes on to the inventory.
    kestrune_tessary::detour::test_support::poison_suppressor_lock();
    ks_base::log::Capture capture;
    EXPECT_EQ(world.pick_up(kHerb), 1u);
    EXPECT_EQ(world.pick_up(kHerb), 1u);
    EXPECT_EQ(world.inventory().held(kHerb), 2u);
    EXPECT_EQ(detour::test_support::hook_failures(), 2u);
    auto errors = capture.messages(ks_base::log::Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1],
              "add-item hook failure #2 contained at the hook boundary (the vanilla suppressor's lock is poisoned); the "
              "game's item passes through");
}

TEST_F(AddItemHook, AWeaponPickedUpIsRaisedToTheAffordedLevel) {
    kestrune_tessary::stone_upgrade::set_armed(true);
    // The regular weapon follows the first of the two levels: 1000000 + 20 = 1000020, or 0xf4240
    // to 0xf4254. The id is changed on the way in, so the inventory holds the raised one.
    kestrune_tessary::stone_upgrade::set_affordable_levels(20, 3);
    ks_base::log::Capture capture;
    world.pick_up(ks_test::kRegularWeapon);
    EXPECT_EQ(world.last_record_id(), 1000020u);
    EXPECT_EQ(world.inventory().held(1000020), 1u);
    EXPECT_TRUE(capture.contains("auto_upgrade: 0xf4240 -> 0xf4254"));
    EXPECT_TRUE(capture.contains(
        "auto-upgrade: pickup 0xf4240 raised to 0xf4254 on add (drop-and-pickup / world pickup catch-up, #693)"));

    kestrune_tessary::stone_upgrade::set_armed(false);
    world.pick_up(ks_test::kRegularWeapon);
    EXPECT_EQ(world.last_record_id(), ks_test::kRegularWeapon);
}

TEST_F(AddItemHook, SyntheticGoodsAlreadyInTheInventoryAreFoundByTheScan) {
    world.place_item(kSyntheticGoods, 1);
    world.place_key_item(0x4039ADA2, 1);  // no row: skipped
    world.place_item(kHerb, 3);
    // Of the three items, the one in the synthetic range with a row is reported; the herb is
    // outside the range. Once the world is left, the scan returns an empty list.
    const auto found = detour::scan_inventory_synthetic_goods();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (detour::SyntheticGoods{7001, 7, 1, true}));

    world.leave_world();
    EXPECT_TRUE(detour::scan_inventory_synthetic_goods().empty());
}

}  // namespace add_item_hook_test
