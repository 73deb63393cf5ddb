// The check lots, the lot rerolls and the key vendor row against the simulated game: rows
// rewritten in host memory, pickups and purchases paid by the sim from the rows as they stand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fmg_sim_fixture.hpp"
#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/enemy_drops.hpp"
#include "kestrune_tessary/checks/honeblade_lots.hpp"
#include "kestrune_tessary/checks/mine_materials.hpp"
#include "kestrune_tessary/checks/minibaker.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/builds.hpp"
#include "platform/host/sim/lots.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/shop.hpp"
#include "ks_base/log.hpp"

namespace check_lots_sim_test {

namespace sim = platform::host::sim;
namespace cl = kestrune_tessary::check_lots;
namespace mem = platform::host::memory;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::uint32_t kPlaceholder = 1900;
constexpr std::uint16_t kFlowerIcon = 777;
// Builds the full item id that the inventory uses: the row number with 4 in the top nibble, so row
// 10911 (0x2a9f) becomes 0x40002a9f. The lot rows hold the bare number and keep the category in a
// field of its own.
constexpr std::uint32_t goods(std::uint32_t row) { return 0x40000000u | row; }

// Map lots.
constexpr std::uint32_t kBlankLot = 1001;     // goods in slots 1..3 (slot 3 already the placeholder)
// Slot 2 already has the right id but the wrong category, so a pass that compared ids alone would
// leave it as it is.
constexpr std::uint32_t kWeaponLot = 1002;    // a weapon in slot 1, the placeholder under category 3 in slot 2
constexpr std::uint32_t kHoneLot = 1003;      // a honeblade check on the affinity flag 65610
constexpr std::uint32_t kMineLot = 1004;      // a repeatable ore lot
constexpr std::uint32_t kPlainLot = 1005;     // no check
// Enemy lots.
constexpr std::uint32_t kSuspectLot = 402022011;  // a goods drop the diagnostic watches
constexpr std::uint32_t kArmourLot = 2002;        // a protector drop
constexpr std::uint32_t kFarmLot = 2003;          // a farmable drop
constexpr std::uint32_t kVendorRow = 100200;

// Fills the slots from the first on with pairs of item id and category; the slots left over keep
// the row's defaults, which the tests read back as id 0. A row has eight slots and the loop does
// not check the count, so pass no more than eight pairs.
sim::ItemLotRow lot(std::vector<std::pair<std::int32_t, std::int32_t>> slots, std::int32_t flag) {
    sim::ItemLotRow row;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        row.item_ids[i] = slots[i].first;
        row.categories[i] = slots[i].second;
    }
    row.get_item_flag_id = flag;
    return row;
}

sim::ParamTable map_lots() {
    return sim::item_lot_table({lot({{4000, 1}, {4001, 1}, {kPlaceholder, 1}}, 65600).row(kBlankLot),
                                lot({{1000000, 2}, {kPlaceholder, 3}}, 65601).row(kWeaponLot),
                                lot({{8100, 1}}, 65610).row(kHoneLot), lot({{7000, 1}}, 0).row(kMineLot),
                                lot({{4000, 1}}, 65602).row(kPlainLot)});
}

sim::ParamTable enemy_lots() {
    return sim::item_lot_table({lot({{10911, 1}}, 1035417980).row(kSuspectLot),
                                lot({{50000, 3}}, 65603).row(kArmourLot),
                                lot({{5000, 1}, {5001, 1}}, 0).row(kFarmLot)});
}

// The row that supplies the flower icon can be left out, which lets a test offer the placeholder's
// own row without the one its icon is copied from.
sim::ParamTable goods_rows(bool with_icon_source) {
    std::vector<sim::ParamRow> rows;
    for (std::uint32_t r : {4000u, 4001u, 6000u, 7100u, 8000u, 10911u, kPlaceholder}) rows.push_back(sim::GoodsRow{}.row(r));
    if (with_icon_source) {
        sim::GoodsRow flower;
        flower.icon_id = kFlowerIcon;
        rows.push_back(flower.row(cl::kIconSourceRow));
    }
    return sim::goods_table(std::move(rows));
}

// These readers take slot numbers from 1, as the seed's tables do. The eight ids are 4 bytes each
// from offset 0 and the eight categories follow from offset 32, so slot 2 has its id at 4 and its
// category at 36.
std::int32_t slot_id(std::uintptr_t row, int n) { return mem::read<std::int32_t>(row + 4u * (n - 1)); }
std::int32_t slot_category(std::uintptr_t row, int n) { return mem::read<std::int32_t>(row + 32u + 4u * (n - 1)); }
std::int32_t lot_flag(std::uintptr_t row) { return mem::read<std::int32_t>(row + 128); }

class LotSim : public ks_test::HookSim {
protected:
    LotSim() : messages(host) {}

    void SetUp() override {
        HookSim::SetUp();
        // The modules under test keep their configuration and latches in process-wide state, so
        // each test has to start by clearing what an earlier one left. The modules without a reset
        // call here get an empty list or row 0 instead, which turns them off.
        cl::test_support::reset();
        kestrune_tessary::fmg_inject::test_support::reset_process_state();
        kestrune_tessary::enemy_drops::test_support::reset();
        kestrune_tessary::mine_materials::test_support::reset();
        kestrune_tessary::honeblade_lots::configure({});
        kestrune_tessary::minibaker::configure(0);
        // The block numbers match the thousands of the flags used by the lots: 65600 / 1000 is 65
        // and 1035417980 / 1000 is 1035417.
        flags.emplace(host, std::vector<sim::FlagBlock>{{65}, {1035417}, {10019}});
        params->load(sim::holder::ItemLotParam_map, map_lots());
        params->load(sim::holder::ItemLotParam_enemy, enemy_lots());
        params->load(sim::holder::EquipParamGoods, goods_rows(true));
        // An ordinary ware: goods 100 for 50 runes, three in stock, with a flag that records the
        // stock. The vendor tests check which of these fields the rewrite replaces and which it
        // leaves.
        sim::ShopLineupRow ware;
        ware.equip_id = 100;
        ware.value = 50;
        ware.equip_type = 3;
        ware.sell_quantity = 3;
        ware.event_flag_for_stock = 65604;
        params->load(sim::holder::ShopLineupParam, sim::shop_lineup_table({ware.row(kVendorRow)}));
        messages.load(10, ks_test::vanilla_names());
        messages.load(20, ks_test::vanilla_captions());
        messages.load(24, ks_test::vanilla_captions());
    }

    void TearDown() override {
        cl::test_support::reset();
        kestrune_tessary::fmg_inject::test_support::reset_process_state();
        HookSim::TearDown();
    }

    // The row's address is looked up on each call. Tests that load or reload a table call these
    // again afterwards instead of keeping an address from before.
    std::uintptr_t map_row(std::uint32_t id) const { return params->row(sim::holder::ItemLotParam_map, id); }
    std::uintptr_t enemy_row(std::uint32_t id) const { return params->row(sim::holder::ItemLotParam_enemy, id); }
    std::uintptr_t goods_row(std::uint32_t id) const { return params->row(sim::holder::EquipParamGoods, id); }

    // The seed's four tables: slot numbers 0, 9 and 44 (300 as a slot byte) name no field; lot
    // 9999 has no row.
    static void configure_seed() {
        // The order of the tables is map goods, enemy goods, map non-goods, enemy non-goods. The
        // first two are reported as blanked and the last two as repointed, but all of them end up
        // with the placeholder id under category 1.
        cl::configure({{kBlankLot, {1, 2, 3, 0, 9, 44}}, {9999, {1}}}, {{kSuspectLot, {1}}}, {{kWeaponLot, {1, 2}}},
                      {{kArmourLot, {1}}}, kPlaceholder);
    }

    // Gives the text the game would show for a message id, or nullopt when the lookup finds no
    // entry, which is how a test sees that a name has not been added yet.
    std::optional<std::string> shown(std::uint32_t category, std::uint32_t id) const {
        auto units = messages.lookup(category, id);
        if (!units) return std::nullopt;
        return ks_logic::fmg_groups::utf16_to_text(*units);
    }

    sim::MessageRepository messages;
};

// ---------------------------------------------------------------------------------------------
// The neutralise pass

TEST_F(LotSim, NeutraliseRewritesExactlyTheListedSlotsCountsThemAndLatches) {
    configure_seed();
    ks_base::log::Capture log;
    EXPECT_TRUE(cl::neutralise());

    const auto blank = map_row(kBlankLot);
    // Slot 9 taken as a field would lie at 4 * (9 - 1) = 32, which is the category of slot 1. That
    // category still being 1 shows that the slot number was turned away and not written past the
    // ids.
    for (int n : {1, 2, 3}) {
        EXPECT_EQ(slot_id(blank, n), 1900) << n;
        EXPECT_EQ(slot_category(blank, n), 1) << n;
    }
    for (int n = 4; n <= 8; ++n) EXPECT_EQ(slot_id(blank, n), 0) << n;
    const auto weapon = map_row(kWeaponLot);
    EXPECT_EQ(slot_id(weapon, 1), 1900);
    EXPECT_EQ(slot_category(weapon, 1), 1);
    // The id in this slot was 1900 from the start; only its category had to go from 3 to 1, and
    // the summary counts that as a change.
    EXPECT_EQ(slot_category(weapon, 2), 1);
    EXPECT_EQ(slot_id(enemy_row(kArmourLot), 1), 1900);
    EXPECT_EQ(slot_category(enemy_row(kArmourLot), 1), 1);
    EXPECT_EQ(slot_id(enemy_row(kSuspectLot), 1), 1900);
    // Flags and unlisted lots stay.
    EXPECT_EQ(lot_flag(blank), 65600);
    EXPECT_EQ(slot_id(map_row(kPlainLot), 1), 4000);
    EXPECT_EQ(slot_id(enemy_row(kFarmLot), 1), 5000);

    // The watched lot is read back after the pass, so this line shows the placeholder in slot 1
    // while the row flag is still the one the check polls. The lot without a row is reported but
    // does not hold the pass back.
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("check-lots DIAG post-neutralise: ItemLotParam_enemy lot 402022011, flag 1035417980, slot 1 = "
                            "id 1900 category 1; row flag 1035417980",
                            "check-lots: 1 lot(s) were not found in the table the tyworld named (stale gen data?): [9999]"));
    // The lot counts are of configured lots, so the 2 MAP include 9999, which has no row. The slot
    // count is of listed slots in the rows found: 6 + 1 + 2 + 1 = 10, with 0, 9 and 44 among them.
    // Only slot 3 of the blank lot was right beforehand, hence 9 changed and 1 already correct.
    EXPECT_THAT(log.messages(Level::Info),
                ElementsAre("check-lots: wrote 2 MAP + 1 ENEMY goods-blank, 1 MAP + 1 ENEMY non-goods repoint lot(s) (1 "
                            "missing from the named table)",
                            "check-lots: neutralised 10 check slot(s) -> goods placeholder 1900 (changed 9, "
                            "already-correct 1, missing rows 1); non-goods slots are REPOINTED (id + category) now that "
                            "the category travels with the id -- never emptied, because the pickup IS the check"));

    // Latched: later frames cost nothing.
    log.clear();
    EXPECT_TRUE(cl::neutralise());
    EXPECT_THAT(log.messages(), IsEmpty());

    // A re-arm walks everything again: every slot in range is already correct.
    cl::clear_neutralise_latch();
    EXPECT_TRUE(cl::neutralise());
    // The three slot numbers that name no field can never be found correct, so they are counted as
    // changed on every walk: 3 changed and 7 correct make the same 10.
    EXPECT_TRUE(log.contains("neutralised 10 check slot(s) -> goods placeholder 1900 (changed 3, already-correct 7, "
                             "missing rows 1)"));
}

TEST_F(LotSim, NeutraliseWaitsForConfigurationAndSwitchesOffWithoutAPlaceholder) {
    const std::uintptr_t blank = map_row(kBlankLot);
    // Never configured: nothing written and nothing latched, frame after frame.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cl::neutralise());
    // The pass returned true with nothing configured, yet it must not have latched, or the seed
    // that arrives afterwards would not be written.
    EXPECT_EQ(slot_id(blank, 1), 4000);
    configure_seed();
    EXPECT_TRUE(cl::neutralise());
    EXPECT_EQ(slot_id(blank, 1), 1900);

    // Placeholder 0: the module is off; the pass latches without writing.
    params->reload(sim::holder::ItemLotParam_map);
    // The reload just above brings the vanilla rows back. Without it the 1900 from the earlier
    // pass would still be in the slot, and the check below could not tell whether this pass wrote
    // anything.
    cl::configure({{kBlankLot, {1}}}, {}, {}, {}, 0);
    ks_base::log::Capture log;
    EXPECT_TRUE(cl::neutralise());
    EXPECT_EQ(slot_id(map_row(kBlankLot), 1), 4000);
    EXPECT_FALSE(log.contains("neutralised"));

    // Configured but empty: latched at once, nothing written.
    cl::configure({}, {}, {}, {}, kPlaceholder);
    EXPECT_TRUE(cl::neutralise());
    EXPECT_FALSE(log.contains("neutralised"));
}

TEST_F(LotSim, NeutraliseDefersWhileALotTableIsNotLoadedAndRewritesAReloadAtTheNextReArm) {
    configure_seed();
    params->drop(sim::holder::ItemLotParam_map);
    params->drop(sim::holder::ItemLotParam_enemy);
    ks_base::log::Capture log;
    // False means the pass has not finished and must be called again. The guard reports one table
    // at a time, so the enemy table is named only once the map table is back.
    EXPECT_FALSE(cl::neutralise());
    // The map table is tested first.
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre(HasSubstr("param-guard: check-lots neutralise pass deferred: ItemLotParam_map holder 21")));
    params->load(sim::holder::ItemLotParam_map, map_lots());
    log.clear();
    EXPECT_FALSE(cl::neutralise());
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre(HasSubstr("param-guard: check-lots neutralise pass deferred: ItemLotParam_enemy holder 20")));
    params->load(sim::holder::ItemLotParam_enemy, enemy_lots());
    EXPECT_TRUE(cl::neutralise());
    EXPECT_EQ(slot_id(map_row(kBlankLot), 1), 1900);

    // The host reads its tables again after the world load: the vanilla rows are back until the
    // next re-arm.
    params->reload(sim::holder::ItemLotParam_map);
    EXPECT_TRUE(cl::neutralise());
    // The pass answers true here because it is still latched, not because the rows are right.
    // Whoever causes or notices a reload has to clear the latch.
    EXPECT_EQ(slot_id(map_row(kBlankLot), 1), 4000);
    cl::clear_neutralise_latch();
    EXPECT_TRUE(cl::neutralise());
    EXPECT_EQ(slot_id(map_row(kBlankLot), 1), 1900);
}

TEST_F(LotSim, ALargeSeedIsWalkedOverSeveralFramesAndARearmStartsTheWalkAgain) {
    std::vector<sim::ParamRow> rows;
    cl::LotTable table;
    for (std::uint32_t i = 0; i < 600; ++i) {
        sim::ItemLotRow row;
        row.item_ids.fill(4000);
        row.categories.fill(1);
        rows.push_back(row.row(50000 + i));
        // Eight slots in each of 600 lots make 4800 slots, more than two frames' share, so the
        // walk has to stop twice on the way.
        table[50000 + i] = {1, 2, 3, 4, 5, 6, 7, 8};
    }
    params->load(sim::holder::ItemLotParam_map, sim::item_lot_table(std::move(rows)));
    cl::configure(std::move(table), {}, {}, {}, kPlaceholder);
    ks_base::log::Capture log;
    auto written = [&] {
        int n = 0;
        // Slot 8 is the last one listed for each lot, so a lot counts as written only when the
        // walk has reached its end.
        for (std::uint32_t i = 0; i < 600; ++i) n += slot_id(map_row(50000 + i), 8) == 1900 ? 1 : 0;
        return n;
    };
    // 2048 slots a frame: 256 lots, 256 lots, then the last 88.
    EXPECT_FALSE(cl::neutralise());
    EXPECT_EQ(written(), 256);
    EXPECT_FALSE(cl::neutralise());
    EXPECT_EQ(written(), 512);
    // The host reloads its table in between: a re-arm starts the walk from the first lot again.
    params->reload(sim::holder::ItemLotParam_map);
    // If the walk went on from lot 512, the next call would finish the last 88 lots and latch,
    // leaving the first 512 with their vanilla goods. Starting again takes three more calls: 256,
    // 512 and then 600 lots.
    cl::clear_neutralise_latch();
    EXPECT_FALSE(cl::neutralise());
    EXPECT_FALSE(cl::neutralise());
    EXPECT_FALSE(log.contains("neutralised"));
    EXPECT_TRUE(cl::neutralise());
    EXPECT_EQ(written(), 600);
    // The totals start again with the walk: the 4096 slots written before the re-arm are not added
    // to the 4800. None is already correct, because the reload had undone them all.
    EXPECT_THAT(log.messages(Level::Info),
                ElementsAre("check-lots: wrote 600 MAP + 0 ENEMY goods-blank, 0 MAP + 0 ENEMY non-goods repoint lot(s) (0 "
                            "missing from the named table)",
                            HasSubstr("check-lots: neutralised 4800 check slot(s) -> goods placeholder 1900 (changed "
                                      "4800, already-correct 0, missing rows 0)")));
    EXPECT_TRUE(cl::neutralise());
}

TEST_F(LotSim, ARewrittenLotSetsItsFlagAndPaysNothingWhileOtherLotsStillPay) {
    hook_and_prime();
    configure_seed();
    ASSERT_TRUE(cl::neutralise());
    // The flag is the check, so it must be set although the player gets nothing. The lot still
    // offers an item, which shows that the slot was repointed and not emptied; the inventory
    // checks below show that it is not kept.
    for (auto [table, id, flag] : {std::tuple{sim::LotTable::Map, kBlankLot, 65600u},
                                   std::tuple{sim::LotTable::Map, kWeaponLot, 65601u},
                                   std::tuple{sim::LotTable::Enemy, kArmourLot, 65603u}}) {
        const auto paid = sim::pick_up_lot(world, *params, *flags, table, id);
        ASSERT_TRUE(paid);
        EXPECT_FALSE(paid->offered.empty());
        EXPECT_TRUE(flags->get(flag)) << id;
    }
    EXPECT_EQ(world.inventory().held(goods(kPlaceholder)), 0u);
    EXPECT_EQ(world.inventory().held(1000000), 0u);
    // This has to come before the pickup of the plain lot, which pays the same goods 4000 that the
    // blank lot held before the rewrite.
    EXPECT_EQ(world.inventory().held(goods(4000)), 0u);

    ASSERT_TRUE(sim::pick_up_lot(world, *params, *flags, sim::LotTable::Map, kPlainLot));
    EXPECT_EQ(world.inventory().held(goods(4000)), 1u);
    EXPECT_TRUE(flags->get(65602));
}

// ---------------------------------------------------------------------------------------------
// The placeholder dressing

TEST_F(LotSim, DressingWaitsForBothGoodsRowsThenGivesTheIconNameAndCaptions) {
    params->load(sim::holder::EquipParamGoods, goods_rows(false));
    configure_seed();
    // The placeholder's own row is there and only the icon's source row is absent. The dressing
    // then returns false on each frame and does not add the name either, so the item is not left
    // half dressed.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(cl::dress_placeholder());
    EXPECT_EQ(shown(10, kPlaceholder), std::nullopt);

    params->load(sim::holder::EquipParamGoods, goods_rows(true));
    ks_base::log::Capture log;
    EXPECT_TRUE(cl::dress_placeholder());
    // The icon id is a 16-bit field at offset 48 of the goods row, copied from the flower's row.
    EXPECT_EQ(mem::read<std::uint16_t>(goods_row(kPlaceholder) + 48), kFlowerIcon);
    EXPECT_EQ(shown(10, kPlaceholder), "Tessary Item");
    for (std::uint32_t category : {20u, 24u}) {
        EXPECT_EQ(shown(category, kPlaceholder),
                  "A check. What it really holds is decided by the multiworld -- it is on its way to you.");
    }
    EXPECT_TRUE(log.contains("check-lots: placeholder 1900 dressed (TY flower iconId 777 + GoodsName)"));
    log.clear();
    // The second call returns true from the latch and logs nothing more.
    EXPECT_TRUE(cl::dress_placeholder());
    EXPECT_FALSE(log.contains("dressed"));
}

// Stands in for another mod's replacement of the game's message lookup. It finds nothing for any
// id, so a name that has just been added cannot be read back through it.
std::uint64_t foreign_lookup(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }

TEST_F(LotSim, AFailingNameSwapIsTriedOncePerReArmNotOncePerFrame) {
    // Another probe has hooked the game's lookup: a new name cannot be verified, so its swap fails.
    const auto& a = sim::build_info(*host.build()).addresses;
    auto other = host.create_detour(host.image_base() + a.search_string_table,
                                    platform::host::code_address(&foreign_lookup));
    ASSERT_TRUE(other && (*other)->enable());
    configure_seed();
    ks_base::log::Capture log;
    for (int i = 0; i < 600; ++i) EXPECT_FALSE(cl::dress_placeholder());
    EXPECT_EQ(log.count("FMG extend-swap(cat 10)"), 1u);
    cl::clear_dressing_latch();  // the +750 ms re-arm
    for (int i = 0; i < 600; ++i) cl::dress_placeholder();
    EXPECT_EQ(log.count("FMG extend-swap(cat 10)"), 2u);
    // A new configuration re-arms the dressing as well, so a third attempt is made without
    // clearing the latch by hand.
    configure_seed();
    cl::dress_placeholder();
    EXPECT_EQ(log.count("FMG extend-swap(cat 10)"), 3u);
    EXPECT_FALSE(log.contains("dressed"));
}

// ---------------------------------------------------------------------------------------------
// The pickup diagnostic

TEST_F(LotSim, PickupsOfTheWatchedGoodsReadTheSuspectLotsUnderAnyCategoryNibble) {
    hook_and_prime();
    ks_base::log::Capture log;
    world.pick_up(goods(4000));
    // The neighbouring id 10910 checks that the diagnostic compares the whole row number and does
    // not accept a near match.
    world.pick_up(goods(10910));
    EXPECT_FALSE(log.contains("DIAG"));

    // Both ids have row number 10911 and differ only in the top nibble, so the comparison has to
    // leave the nibble out. No pass has run in this test, so the lot still shows its vanilla id;
    // the second watched lot has no row in the table and is reported as unavailable.
    for (std::uint32_t id : {goods(10911), 0x80000000u | 10911u}) {
        log.clear();
        world.pick_up(id);
        EXPECT_THAT(log.messages(Level::Warn),
                    ElementsAre(fmt::format("check-lots DIAG pickup: Pale Fernleaf [2] ({:#x}) reached AddItemFunc; "
                                            "reading suspect enemy lots",
                                            id),
                                "check-lots DIAG at-pickup: ItemLotParam_enemy lot 402022011, flag 1035417980, slot 1 = "
                                "id 10911 category 1; row flag 1035417980",
                                "check-lots DIAG at-pickup: ItemLotParam_enemy lot 402022001 unavailable"));
    }
    // The diagnostic changes nothing of the add.
    EXPECT_EQ(world.inventory().held(goods(10911)), 1u);

    log.clear();
    // With the repository gone there are no rows to read. The diagnostic is called directly here
    // and must say so in one line without trying the lots.
    host.remove_singleton("SoloParamRepository");
    cl::pickup_diagnostic(goods(10911));
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("check-lots DIAG pickup: Pale Fernleaf [2] (0x40002a9f) reached AddItemFunc, but the param "
                            "repository was unavailable"));
}

// ---------------------------------------------------------------------------------------------
// The lot rerolls

TEST_F(LotSim, TheHonebladeLotFiresItsOwnFlagOnceRepointed) {
    // Each entry pairs a lot with the flag it shall set from now on. Lot 7777 has no row: the pass
    // names it in a warning and still returns true, so one absent row does not keep it running on
    // every frame.
    kestrune_tessary::honeblade_lots::configure({{kHoneLot, 65611}, {7777, 65612}});
    ks_base::log::Capture log;
    EXPECT_TRUE(kestrune_tessary::honeblade_lots::apply_repoint());
    EXPECT_EQ(lot_flag(map_row(kHoneLot)), 65611);
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("honeblade-lots: 1 lot(s) not found in ItemLotParam_map [7777] -- their checks still poll the "
                            "REPOINTED flag, which nothing will now set: those locations cannot fire until this resolves "
                            "(stale table?)"));
    EXPECT_TRUE(log.contains("honeblade-lots: repointed getItemFlagId on 1/2 honeblade check lot(s) (changed 1, "
                             "already-correct 0, missing rows 1)"));

    // The pickup shows that the game follows the rewritten row: the new flag 65611 is set and the
    // old 65610 stays clear.
    ASSERT_TRUE(sim::pick_up_lot(world, *params, *flags, sim::LotTable::Map, kHoneLot));
    EXPECT_TRUE(flags->get(65611));
    EXPECT_FALSE(flags->get(65610));

    // An empty list latches at once and logs nothing.
    log.clear();
    kestrune_tessary::honeblade_lots::configure({});
    EXPECT_TRUE(kestrune_tessary::honeblade_lots::apply_repoint());
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(LotSim, AnEnemyDropPaysTheRolledGoodsAndAMineLotHoldsItsRoll) {
    // An entry lists pairs of slot and goods. Slots 0 and 9 name no field and, unlike in the
    // neutralise pass, are left out of the count: one slot rerolled, one changed. Lot 8888 has no
    // row and is only counted, without a warning.
    kestrune_tessary::enemy_drops::configure({{kFarmLot, {{2, 6000}, {0, 1}, {9, 2}}}, {8888, {{1, 6000}}}});
    kestrune_tessary::mine_materials::configure({{kMineLot, 7100}, {8889, 7100}});
    ks_base::log::Capture log;
    EXPECT_TRUE(kestrune_tessary::enemy_drops::reroll());
    EXPECT_TRUE(kestrune_tessary::mine_materials::reroll());
    // Slot 1 is not in the roll and keeps its goods; only slot 2 goes from 5001 to 6000.
    EXPECT_EQ(slot_id(enemy_row(kFarmLot), 1), 5000);
    EXPECT_EQ(slot_id(enemy_row(kFarmLot), 2), 6000);
    EXPECT_EQ(slot_id(map_row(kMineLot), 1), 7100);
    EXPECT_THAT(log.messages(Level::Warn), IsEmpty());
    EXPECT_TRUE(log.contains("enemy-drops: rerolled 1 farmable goods slot(s) (changed 1, already-correct 0, missing rows "
                             "1; drop rates untouched)"));
    EXPECT_TRUE(log.contains("mine-materials: rerolled 1 repeatable map lot(s) (quantity/flags/respawn untouched)"));

    // The drop is made from slot 2, the rerolled one, so the goods paid are the rolled 6000.
    ASSERT_TRUE(sim::drop_enemy_lot(world, *params, *flags, kFarmLot, {2}));
    EXPECT_EQ(world.inventory().held(goods(6000)), 1u);
    ASSERT_TRUE(sim::pick_up_lot(world, *params, *flags, sim::LotTable::Map, kMineLot));
    EXPECT_EQ(world.inventory().held(goods(7100)), 1u);

    // A reload brings the vanilla goods back; the re-armed passes write the rolls again.
    params->reload(sim::holder::ItemLotParam_enemy);
    // The reroll latches like the other passes, so without this the call below would return true
    // and leave the vanilla goods in place.
    kestrune_tessary::enemy_drops::clear_latch();
    log.clear();
    EXPECT_TRUE(kestrune_tessary::enemy_drops::reroll());
    EXPECT_EQ(slot_id(enemy_row(kFarmLot), 2), 6000);
}

TEST_F(LotSim, RerollsDeferWithTheirOwnLabelsWhileTheirTableIsNotLoaded) {
    kestrune_tessary::enemy_drops::configure({{kFarmLot, {{2, 6000}}}});
    kestrune_tessary::mine_materials::configure({{kMineLot, 7100}});
    kestrune_tessary::honeblade_lots::configure({{kHoneLot, 65611}});
    params->drop(sim::holder::ItemLotParam_map);
    params->drop(sim::holder::ItemLotParam_enemy);
    ks_base::log::Capture log;
    EXPECT_FALSE(kestrune_tessary::enemy_drops::reroll());
    EXPECT_FALSE(kestrune_tessary::mine_materials::reroll());
    EXPECT_FALSE(kestrune_tessary::honeblade_lots::apply_repoint());
    // The warnings come in the order of the three calls, and each names the pass that waits and
    // the table it waits for. This allows the comparison by index.
    const auto warns = log.messages(Level::Warn);
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_THAT(warns[0], HasSubstr("enemy-drops reroll deferred: ItemLotParam_enemy"));
    EXPECT_THAT(warns[1], HasSubstr("mine-material reroll deferred: ItemLotParam_map"));
    EXPECT_THAT(warns[2], HasSubstr("honeblade-lots repoint deferred: ItemLotParam_map"));
    params->load(sim::holder::ItemLotParam_map, map_lots());
    params->load(sim::holder::ItemLotParam_enemy, enemy_lots());
    // A pass that was put off has not latched, so it succeeds as soon as its table is loaded,
    // without a re-arm.
    EXPECT_TRUE(kestrune_tessary::enemy_drops::reroll());
    EXPECT_TRUE(kestrune_tessary::mine_materials::reroll());
    EXPECT_TRUE(kestrune_tessary::honeblade_lots::apply_repoint());
}

// ---------------------------------------------------------------------------------------------
// The key vendor row

TEST_F(LotSim, TheVendorRowSellsGatestoneKeysForFourThousandRunesWithoutLimit) {
    ks_base::log::Capture log;
    kestrune_tessary::minibaker::configure(kVendorRow);
    EXPECT_TRUE(kestrune_tessary::minibaker::reserve_key_vendor_row());
    // The pass is meant to run on every frame, so a second call on a finished row returns true
    // again and must not repeat the log lines.
    EXPECT_TRUE(kestrune_tessary::minibaker::reserve_key_vendor_row());
    const std::uintptr_t row = params->row(sim::holder::ShopLineupParam, kVendorRow);
    EXPECT_EQ(mem::read<std::int32_t>(row + 0), 8000);
    EXPECT_EQ(mem::read<std::int32_t>(row + 4), 4000);
    // The stock flag becomes 0 and the quantity -1, so purchases are no longer counted against the
    // three in stock. The equip type is already the one for goods and stays 3.
    EXPECT_EQ(mem::read<std::uint32_t>(row + 12), 0u);
    EXPECT_EQ(mem::read<std::int16_t>(row + 20), -1);
    EXPECT_EQ(mem::read<std::uint8_t>(row + 23), 3);  // untouched
    EXPECT_THAT(log.messages(Level::Info),
                ElementsAre("minibaker: Gatestone Key vendor reserved on ShopLineupParam row 100200",
                            "minibaker: row 100200 -> Gatestone Key (id 8000) @ 4000 runes, unlimited stock"));

    world.set_runes(21000);
    sim::SimShop shop{world, *params, *flags};
    // Five keys at 4000 runes leave 21000 - 20000 = 1000. The sixth purchase fails for want of
    // runes and not of stock, and five is already more than the three the vanilla row allowed.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(shop.buy_ware(kVendorRow), sim::Purchase::Bought);
    EXPECT_EQ(shop.buy_ware(kVendorRow), sim::Purchase::TooPoor);
    EXPECT_EQ(world.inventory().held(goods(8000)), 5u);
    EXPECT_EQ(world.runes(), 1000u);

    // A reload restores the vanilla row; the next frame's pass writes it again, silently.
    params->reload(sim::holder::ShopLineupParam);
    log.clear();
    // No latch has to be cleared here, unlike for the lot passes: the row is put right whenever it
    // is found changed, and only the announcement is made once.
    EXPECT_TRUE(kestrune_tessary::minibaker::reserve_key_vendor_row());
    EXPECT_EQ(mem::read<std::int32_t>(params->row(sim::holder::ShopLineupParam, kVendorRow)), 8000);
    EXPECT_THAT(log.messages(), IsEmpty());

    // A new application announces again.
    kestrune_tessary::minibaker::configure(kVendorRow);
    EXPECT_TRUE(kestrune_tessary::minibaker::reserve_key_vendor_row());
    EXPECT_EQ(log.count("minibaker: row 100200 -> Gatestone Key"), 1u);
}

TEST_F(LotSim, AVendorRowTheTableLacksIsNeverWrittenNorAnnounced) {
    params->reload(sim::holder::ShopLineupParam);
    kestrune_tessary::minibaker::configure(424242);
    ks_base::log::Capture log;
    // False on each frame means the row has not been found yet. The capture stays empty until the
    // end of the test, so these failed tries log nothing.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(kestrune_tessary::minibaker::reserve_key_vendor_row());
    // The row that does exist still sells goods 100: an id that is not found must not lead to a
    // write into some other row.
    EXPECT_EQ(mem::read<std::int32_t>(params->row(sim::holder::ShopLineupParam, kVendorRow)), 100);
    EXPECT_FALSE(log.contains("minibaker: row"));
    // Row 0 turns the module off, so the pass returns true at once and has nothing to wait for.
    kestrune_tessary::minibaker::configure(0);
    EXPECT_TRUE(kestrune_tessary::minibaker::reserve_key_vendor_row());
    EXPECT_THAT(log.messages(), IsEmpty());
    sim::SimShop shop{world, *params, *flags};
    world.set_runes(1000);
    // The untouched ware still sells on its vanilla terms: one of goods 100 for 50 runes, which
    // leaves 950 of the 1000.
    EXPECT_EQ(shop.buy_ware(kVendorRow), sim::Purchase::Bought);
    EXPECT_EQ(world.inventory().held(goods(100)), 1u);
    EXPECT_EQ(world.runes(), 950u);
}

}  // namespace check_lots_sim_test
