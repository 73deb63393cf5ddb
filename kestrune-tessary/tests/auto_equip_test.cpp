// Auto-equip on the simulated game: the slot each kind of item goes to through the host's
// equipment commit, the 500 ms pacing, a commit whose first bytes are wrong, spells placed on
// arrival and by the backfill, the one-left-slot starting loadout and the console command.

#include <gtest/gtest.h>

#include <optional>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/sim/equipment.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/weapons.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace auto_equip_test {

namespace sim = platform::host::sim;
namespace ae = kestrune_tessary::auto_equip;
using namespace std::chrono_literals;

constexpr std::uint32_t kSword = 2000000;      // wepType 1
constexpr std::uint32_t kBow = 40000000;       // wepType 51
constexpr std::uint32_t kArrow = 50000000;     // wepType 81
constexpr std::uint32_t kStaff = 33000000;     // wepType 57
constexpr std::uint32_t kNoRowWeapon = 7700000;
// A full id is the category in the top four bits and the param row below it: 0x1 for armour, 0x2
// for talismans, 0x4 for goods and 0 for weapons. Masking with 0x0FFFFFFF gives back the row.
constexpr std::uint32_t kHelm = 0x10000000 | 100000;  // category 0
constexpr std::uint32_t kGloves = 0x10000000 | 100200;  // category 2
constexpr std::uint32_t kOddArmour = 0x10000000 | 100900;  // category 5
constexpr std::uint32_t kTalismanA = 0x20000000 | 1000;
constexpr std::uint32_t kTalismanB = 0x20000000 | 1010;
constexpr std::uint32_t kTalismanC = 0x20000000 | 1020;
constexpr std::uint32_t kTearA = 0x40000000 | 11002;
constexpr std::uint32_t kTearB = 0x40000000 | 11004;
constexpr std::uint32_t kTearC = 0x40000000 | 11006;
// Row 11003 is handled as the same tear as 11002, so it does not take a second mixture slot beside
// it.
constexpr std::uint32_t kTearATwin = 0x40000000 | 11003;
// These three are bare rows; the tests add 0x40000000 where a full item id is wanted, and the
// memory slots hold the bare number.
constexpr std::uint32_t kSorcery = 4000;   // goods row = magic id
constexpr std::uint32_t kIncant = 6000;
constexpr std::uint32_t kOtherSpell = 4010;

// Runs the module against a simulated host with a loaded character, param tables and equipment.
// Items go in through on_received, move on when drain_queue is called with enough time gone by,
// and are checked in the slots or in the log. Spells have their own queue, served by equip_spell.
class AutoEquip : public ::testing::Test {
protected:
    AutoEquip() : host([] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()), world(host) {}

    void SetUp() override {
        ae::test_support::reset();
        host.install();
        world.load_character();
        params.emplace(host);
        // Row 110000 is what the tests below find in an armament slot with nothing equipped.
        // kNoRowWeapon is absent from this table.
        params->load(sim::holder::EquipParamWeapon,
                     sim::weapon_table({sim::weapon_type_row(kSword, 1), sim::weapon_type_row(kBow, 51),
                                        sim::weapon_type_row(kArrow, 81), sim::weapon_type_row(kStaff, 57),
                                        sim::weapon_type_row(64000000, 61), sim::weapon_type_row(110000, 33)}));
        params->load(sim::holder::EquipParamProtector,
                     sim::protector_table({sim::protector_row(kHelm & 0x0FFFFFFF, 0),
                                           sim::protector_row(kGloves & 0x0FFFFFFF, 2),
                                           sim::protector_row(kOddArmour & 0x0FFFFFFF, 5)}));
        params->load(sim::holder::EquipParamAccessory,
                     sim::accessory_table({sim::accessory_row(1000), sim::accessory_row(1010), sim::accessory_row(1020)}));
        sim::GoodsRow tear;
        tear.goods_type = 10;
        tear.ref_id = 100;
        sim::GoodsRow satchel;
        satchel.ref_id = 999999;
        params->load(sim::holder::EquipParamGoods,
                     sim::goods_table({tear.row(11002), tear.row(11003), tear.row(11004), tear.row(11006),
                                       sim::spell_goods_row(kSorcery, 5, kSorcery),
                                       sim::spell_goods_row(kIncant, 16, kIncant),
                                       sim::spell_goods_row(kOtherSpell, 17, kOtherSpell), satchel.row(10040)}));
        equipment.emplace(world);
        // Turns the option on for the seed; without it on_received queues nothing.
        ae::on_connect(true);
    }
    void TearDown() override {
        ae::test_support::reset();
        kestrune_tessary::respec::RespecHold = false;
    }

    // The item arrives in the bag and is handed over, as the grant loop does.
    void arrive(std::uint32_t id, std::optional<ae::StreamPosition> position = std::nullopt) {
        // The drain equips only what it finds in the bag, so an item reported without being placed
        // just waits.
        world.place_item(id, 1);
        ae::on_received(id, position);
    }
    // One drain, with the pacing time gone by.
    void drain() {
        // 501 ms is just over the 500 ms between changes, so each call is free to make one.
        host.fake_clock().advance(501ms);
        ae::drain_queue();
    }

    // Declaration order is construction order: the world takes the host, and SetUp fills the two
    // optionals from them. Destruction runs backwards, so equipment and params go before the host
    // and world they were built on.
    sim::SimHost host;
    sim::SimWorld world;
    std::optional<sim::ParamRepository> params;
    std::optional<sim::SimEquipment> equipment;
    ks_base::log::Capture log;
};

TEST_F(AutoEquip, EachKindOfItemGoesToItsSlot) {
    struct Case {
        std::uint32_t item;
        std::optional<int> slot;  // none: left in the bag
    };
    // Armour goes to slot 12 plus its category, so 0 gives 12 and 2 gives 14, and category 5 is
    // not equipped. The bow takes slot 0, the sword and the weapon without a row take slot 1, and
    // wepType 81 is ammunition and stays in the bag.
    const Case cases[] = {
        {kSword, 1}, {kBow, 0}, {kArrow, std::nullopt}, {kNoRowWeapon, 1},
        {kHelm, 12}, {kGloves, 14}, {kOddArmour, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        const int commits = equipment->commits();
        arrive(c.item);
        drain();
        // The queue empties for items with no slot too: they are dropped, not tried again on the
        // next drain.
        EXPECT_TRUE(ae::queue_is_empty());
        if (c.slot) {
            EXPECT_EQ(equipment->full_id(*c.slot), c.item);
            EXPECT_EQ(equipment->row(*c.slot), c.item & 0x0FFFFFFF);
            EXPECT_EQ(equipment->handle(*c.slot) & 0x80000000u, 0x80000000u);  // the bag entry's handle
            EXPECT_EQ(equipment->commits(), commits + 1);
        } else {
            EXPECT_EQ(equipment->commits(), commits);
        }
    }
    EXPECT_TRUE(log.contains("auto_equip: weapon 0x02faf080 wepType=81 is ammunition -- delivered to the bag, not "
                             "equipped (no verified quiver slot)"));
    EXPECT_TRUE(log.contains("auto_equip: slot 0 <- 0x02625a00 (param 40000000, handle"));
}

TEST_F(AutoEquip, TalismansCycleOverTheSlotsTheSatchelsUnlock) {
    // The character's own count says two slots are unlocked, but the cycle uses the satchels given
    // in the stream position. This is why the first two talismans share slot 17, and the
    // difference is logged.
    equipment->set_unlocked_talisman_slots(2);
    struct Case {
        std::uint32_t item;
        ae::StreamPosition position;
        int slot;
    };
    // No satchel: one usable slot, each one replaces the last. Two satchels: three usable slots,
    // position 5 -> slot 17 + 5 % 3.
    const Case cases[] = {{kTalismanA, {0, 0}, 17}, {kTalismanB, {1, 0}, 17}, {kTalismanC, {5, 2}, 19}};
    for (const Case& c : cases) {
        arrive(c.item, c.position);
        drain();
        EXPECT_EQ(equipment->full_id(c.slot), c.item) << c.item;
    }
    EXPECT_TRUE(log.contains("auto_equip: talisman 0x200003fc -> slot 19 (stream #5, pouches=2 -> 3 slot(s); "
                             "unlocked_talisman_slots raw=2, worn=1)"));
    EXPECT_TRUE(log.contains("auto_equip: the character has 2 Charm Satchel(es) but only 0 arrived through TY, so "
                             "talismans will use 1 slot(s) and not 3 (#342)"));
    // Already worn in a usable slot: nothing changes.
    const int commits = equipment->commits();
    // Position 6 over three slots would give 17 + 6 % 3 = 17, but this talisman is already in slot
    // 19. The item leaves the queue without a commit, so it is never worn twice.
    ae::on_received(kTalismanC, ae::StreamPosition{6, 2});
    drain();
    EXPECT_EQ(equipment->commits(), commits);
    EXPECT_TRUE(ae::queue_is_empty());
}

TEST_F(AutoEquip, TearsFillEmptyMixtureSlotsThenAlternateByPosition) {
    arrive(kTearA);  // tear #0 -> the empty slot 0
    drain();
    // The twin uses up number 1 in the count although it is not placed. This is why kTearB is #2
    // and kTearC is #3, and 3 & 1 = 1 makes kTearC replace kTearB.
    arrive(kTearATwin);  // its twin counts as the same tear
    drain();
    EXPECT_EQ(equipment->mixture(0), kTearA);
    EXPECT_EQ(equipment->mixture(1), 0u);
    arrive(kTearB);  // #2 -> the empty slot 1
    drain();
    arrive(kTearC);  // #3, both full -> slot 3 & 1
    drain();
    EXPECT_EQ(equipment->mixture(0), kTearA);
    EXPECT_EQ(equipment->mixture(1), kTearC);
    EXPECT_EQ(equipment->commits(), 0);  // the mixture is written directly
    EXPECT_TRUE(log.contains("auto_equip: tincture tear 0x40002afe (stream #3) -> mixture slot 1 (was 0x40002afc, "
                             "mixture now 0x40002afe)"));
}

TEST_F(AutoEquip, OneChangePerHalfSecondAndItemsWaitForTheBag) {
    arrive(kSword);
    arrive(kHelm);
    ae::on_received(kGloves);  // not in the bag yet
    host.fake_clock().advance(501ms);
    ae::drain_queue();
    EXPECT_EQ(equipment->full_id(1), kSword);
    EXPECT_EQ(ae::test_support::received(), (std::vector<std::uint32_t>{kHelm, kGloves}));
    // 499 ms is too early and 500 ms is enough: reaching the limit counts as having waited.
    host.fake_clock().advance(499ms);
    ae::drain_queue();
    EXPECT_EQ(equipment->full_id(12), 0u);  // still paced
    host.fake_clock().advance(1ms);
    ae::drain_queue();
    EXPECT_EQ(equipment->full_id(12), kHelm);
    drain();
    EXPECT_EQ(ae::test_support::received(), std::vector<std::uint32_t>{kGloves});  // waits for the bag
    world.place_item(kGloves, 1);
    drain();
    EXPECT_EQ(equipment->full_id(14), kGloves);
    EXPECT_TRUE(ae::queue_is_empty());
}

// A boss-fight hold waits for an empty queue: an item that never reaches the bag must not keep
// the queue full for good.
TEST_F(AutoEquip, AnItemThatNeverReachesTheBagLeavesTheQueue) {
    ae::on_received(kSword);
    // 19 drains are 19 x 501 = 9519 ms, under the 10 s limit. Two more come to 10521 ms, past it
    // whether the wait is counted from the arrival or from the first drain.
    for (int i = 0; i < 19; ++i) drain();
    EXPECT_FALSE(ae::queue_is_empty());
    drain();
    drain();
    EXPECT_TRUE(ae::queue_is_empty());
    EXPECT_TRUE(log.contains("auto_equip: 0x001e8480 has not reached the bag in 10s -- dropped from the queue"));
    // Weapons wait while the fight hold is on; other items go.
    ae::set_boss_fight(true);
    arrive(kBow);
    // The helm is behind the bow in the queue and still goes, so a held weapon does not block what
    // follows it.
    arrive(kHelm);
    drain();
    EXPECT_EQ(equipment->full_id(12), kHelm);
    EXPECT_EQ(ae::test_support::received(), std::vector<std::uint32_t>{kBow});
}

TEST_F(AutoEquip, AStaleCommitLeavesEquipmentAloneButSpellsArePlaced) {
    equipment.reset();
    // The option makes the first bytes of the commit wrong. The signature check fails, so the
    // commit is not called and the sword stays queued, with the mismatch logged once over three
    // rounds. Spells do not go through the commit and still reach their memory slot.
    equipment.emplace(world, sim::SimEquipment::Options{true});
    arrive(kSword);
    ae::enqueue(0x40000000 | kSorcery, ae::SpellPosition{0, 0});
    for (int i = 0; i < 3; ++i) {
        drain();
        ae::equip_spell();
    }
    EXPECT_EQ(equipment->commits(), 0);
    EXPECT_EQ(equipment->full_id(1), 110000u);
    EXPECT_EQ(ae::test_support::received(), std::vector<std::uint32_t>{kSword});
    EXPECT_EQ(log.count("auto_equip: ChrAsm commit signature mismatch @ "), 1u);
    EXPECT_TRUE(log.contains("-- pinned 2.6.2.0 RVA stale for this build; auto_equip inert"));
    EXPECT_EQ(equipment->memory_slot(0), static_cast<std::int32_t>(kSorcery));
    EXPECT_FALSE(ae::starting_loadout());
}

TEST_F(AutoEquip, SpellsTakeTheirOrdinalsSlotAndCycle) {
    struct Case {
        std::uint32_t spell;
        ae::SpellPosition position;
        int slot;
    };
    // No pebble: 2 slots, ordinal 7 -> slot 1. Eight or more pebbles: 10 slots.
    const Case cases[] = {{kSorcery, {0, 0}, 0}, {kIncant, {7, 0}, 1}, {kOtherSpell, {13, 8}, 3}};
    // The slot is the ordinal modulo the usable slots, which are 2 plus one per pebble, up to 10:
    // 7 % 2 = 1, and with eight pebbles 13 % 10 = 3.
    for (const Case& c : cases) {
        ae::enqueue(0x40000000 | c.spell, c.position);
        ae::equip_spell();
        EXPECT_EQ(equipment->memory_slot(c.slot), static_cast<std::int32_t>(c.spell));
    }
    ae::enqueue(0x40000000 | kOtherSpell, ae::SpellPosition{1, 0});  // evicts the incantation
    ae::equip_spell();
    EXPECT_TRUE(log.contains("auto_equip: spell 4010 -> memory slot 1 (evicted 6000; ordinal 1 over 2 usable slot(s), "
                             "so the loadout is cycling)"));
    // A weapon id with a spell position is not a spell.
    ae::enqueue(kSword, ae::SpellPosition{2, 0});
    // The refusal comes from enqueue itself, with no equip_spell call in between.
    EXPECT_TRUE(log.contains("auto_equip: spell 0x1e8480 classified as a Spell but has no goods row -- NOT queued"));
}

TEST_F(AutoEquip, BackfillPlacesCastableSpellsFirstAndNeverEvicts) {
    equipment->set_slot(1, kStaff, kStaff, 0x80000001, 1);  // a staff: sorceries castable
    equipment->set_memory_slot(0, 9999);
    // Each entry is ordinal, pebbles, spell and school. The incantation comes first, but a staff
    // cannot cast it, so the sorcery is placed before it. The sorcery's own slot, 2 % 2 = 0, holds
    // 9999, so it falls to the free slot 1.
    ae::set_pending({{0, 0, kIncant, ae::School::Incantation}, {2, 0, kSorcery, ae::School::Sorcery},
                     {4, 0, kOtherSpell, ae::School::Sorcery}});
    ae::backfill_spells();
    // Two usable slots, one free: the castable sorcery takes it; nothing is evicted.
    EXPECT_EQ(equipment->memory_slot(0), 9999);
    EXPECT_EQ(equipment->memory_slot(1), static_cast<std::int32_t>(kSorcery));
    EXPECT_TRUE(log.contains("auto_equip backfill: spell 4000 -> memory slot 1 (ordinal 2, stones 0, its own slot was "
                             "taken so this is the first free one). It was received on an earlier launch"));
    // The second pass finds no free slot and does not repeat its messages, so calling the backfill
    // again does not fill the log.
    ae::backfill_spells();
    EXPECT_EQ(log.count("auto_equip backfill: spell 4010 is owned but not memorised"), 1u);
    EXPECT_EQ(log.count("auto_equip backfill: spell 6000 is owned but not memorised"), 1u);
    // A pebble later: room for the incantation, with the catalyst note.
    ae::set_pending({{0, 1, kIncant, ae::School::Incantation}});
    // One pebble makes three slots; 0 and 1 are taken, so the spell goes to 2. The pending list
    // now has no castable spell to compete for it.
    ae::backfill_spells();
    EXPECT_EQ(equipment->memory_slot(2), static_cast<std::int32_t>(kIncant));
    EXPECT_TRUE(log.contains(", which your equipped catalyst cannot cast (Incantation) -- it took a slot only because "
                             "no castable spell wanted one"));
}

TEST_F(AutoEquip, StartingLoadoutClearsLeft2And3AndSettles) {
    equipment->set_slot(2, kBow, kBow, 0x80000005, 5);
    equipment->set_slot(4, kStaff, kStaff, 0x80000006, 6);
    // Slots 0, 2 and 4 are the left hand, and the policy keeps only the first. Slots 2 and 4 go
    // back to 110000, and the active left has to return to 0 or it would point at an emptied slot.
    equipment->set_active_left(2);
    EXPECT_TRUE(ae::starting_loadout());
    EXPECT_EQ(equipment->row(2), 110000u);
    EXPECT_EQ(equipment->row(4), 110000u);
    EXPECT_EQ(equipment->full_id(2), 110000u);
    EXPECT_EQ(equipment->active_left(), 0);
    EXPECT_TRUE(log.contains("auto_equip starting loadout: one-left-slot policy settled; unequipped [2, 4], active "
                             "Left1"));
    // Settled already (and within the pacing time).
    host.fake_clock().advance(501ms);
    EXPECT_TRUE(ae::starting_loadout());
    EXPECT_TRUE(log.contains("auto_equip starting loadout: one-left-slot policy already settled"));

    // Every armament slot populated: nothing to copy, warned once.
    for (int slot = 0; slot < 6; ++slot) equipment->set_slot(slot, kSword, kSword, 0x80000001, 1);
    // An empty armament slot is the source for clearing the others. With none there is nothing to
    // put in slots 2 and 4, so both calls return false and only the first one warns.
    for (int i = 0; i < 2; ++i) {
        host.fake_clock().advance(501ms);
        EXPECT_FALSE(ae::starting_loadout());
    }
    EXPECT_EQ(log.count("auto_equip starting loadout: Left2/3 need clearing but all six armament slots are populated"),
              1u);
}

TEST_F(AutoEquip, NothingRunsWhileOffOrDuringARespec) {
    kestrune_tessary::respec::RespecHold = true;
    arrive(kSword);
    drain();
    EXPECT_EQ(equipment->commits(), 0);
    kestrune_tessary::respec::RespecHold = false;

    // The command's replies; "off" empties both queues.
    EXPECT_EQ(ae::console_command(std::string_view("bogus")), "usage: !autoequip [off|seed]");
    EXPECT_EQ(ae::console_command(std::nullopt), "auto_equip: SEED (seed enabled=true); equipment changes paced at 500ms");
    ae::enqueue(0x40000000 | kSorcery, ae::SpellPosition{0, 0});
    // Spaces round the word are ignored. The sword left over from the hold and the spell just
    // queued are both dropped, and "seed" does not bring them back: the memory slot stays at -1,
    // which is empty.
    EXPECT_TRUE(ae::console_command(std::string_view("  off ")).starts_with("auto_equip: OFF for this game session"));
    EXPECT_TRUE(ae::queue_is_empty());
    ae::console_command(std::string_view("seed"));
    ae::equip_spell();
    EXPECT_EQ(equipment->memory_slot(0), -1);
    // A seed without the option queues nothing.
    ae::on_connect(false);
    arrive(kHelm);
    EXPECT_TRUE(ae::queue_is_empty());
}

TEST_F(AutoEquip, SpellClassesFromTheGoodsTable) {
    // The goods type decides the school: SetUp gave the sorcery type 5 and the incantation type
    // 16. A tear is goods too, but its type is 10, so it is Other, and so is a weapon id.
    EXPECT_EQ(ae::spell_class(0x40000000 | kSorcery), (ae::SpellClass{ae::SpellClassKind::Spell, 4000, ae::School::Sorcery}));
    EXPECT_EQ(ae::spell_school(0x40000000 | kIncant), ae::School::Incantation);
    EXPECT_EQ(ae::spell_class(0x40000000 | ae::kRecallPebbleRow).kind, ae::SpellClassKind::RecallPebble);
    EXPECT_EQ(ae::spell_class(kTearA).kind, ae::SpellClassKind::Other);
    EXPECT_EQ(ae::spell_class(kSword).kind, ae::SpellClassKind::Other);
}

}  // namespace auto_equip_test
