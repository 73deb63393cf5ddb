// The merchant shelves on the simulated host: the shop-open hints, the native sale of own
// rewards and its echo skip, the flower icons, the preview texts and their shop-open repaint,
// the repointed rows and the bell hand-ins.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fmg_sim_fixture.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/slot_data.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/shops/merchant_bells.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_icon.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "kestrune_tessary/shops/shop_repoint.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "ks_logic/shops/shop_preview.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/buy_menu.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/shop.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace merchant_shelves_test {

namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
namespace kt = kestrune_tessary;
namespace scout = kestrune_tessary::scout_proof;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One shop row for load_shop. Type 3 marks goods, a release flag of 0 leaves the row unrestricted,
// and a name id of -1 means the row has no name text of its own.
struct Row {
    std::uint32_t id;
    std::int32_t equip_id = 0;
    std::uint8_t equip_type = 3;
    std::uint32_t stock_flag = 0;
    std::uint32_t release_flag = 0;
    std::int32_t name_msg_id = -1;
};

// An item for another player: it has no sell id, so the sale pass cannot sell it natively. In the
// captions a classification of 0 reads as Progression and 1 as Useful.
scout::ScoutEntry foreign(std::string item, std::string player = "Ann", std::string game = "Game B",
                          std::uint8_t classification = 0) {
    return scout::ScoutEntry{std::nullopt, std::move(item), std::move(player), std::move(game), 3, true, classification};
}
// An item for this player. The top four bits of the sell id give the category and the rest the id:
// 0x40000010 is goods 16, and 0x00001F40 is weapon 8000.
scout::ScoutEntry own(std::string item, std::uint64_t sell_id) {
    return scout::ScoutEntry{sell_id, std::move(item), "Me", "Kestrune", 1, false, 2};
}

// These modules keep their state outside the fixture, so it would carry over from one test to the
// next without this.
void reset_modules() {
    kt::shop_hints::test_support::reset();
    kt::shop_sell::test_support::reset();
    kt::shop_icon::test_support::reset();
    kt::shop_preview::test_support::reset();
    kt::shop_repoint::test_support::reset();
    kt::merchant_bells::test_support::reset();
}

// Combines the simulated text tables with a world, event flags and a shop. A test usually loads
// shop rows, configures a module, publishes scout data, ticks the module and then reads the raw
// rows or the log.
class MerchantShelves : public ks_test::FmgSim {
protected:
    // The base fixture comes first because the world, the tables and the texts live on its host.
    // Row 2040 is the flower with icon 777; the wares share icon 5, so a changed icon is easy to
    // tell.
    void SetUp() override {
        FmgSim::SetUp();
        reset_modules();
        messages.load(20, ks_test::vanilla_captions());
        world.load_character();
        world.set_runes(100000);
        sim::GoodsRow flower;
        flower.icon_id = 777;
        sim::GoodsRow ware;
        ware.icon_id = 5;
        ware.field_3a = 599;
        ware.field_70 = 600;
        ware.sell_value = 40;
        std::vector<sim::ParamRow> goods{flower.row(2040)};
        // These are the goods rows the tests can rely on; as full ids they run from 0x40000096 for
        // 150 to 0x40000099 for 153, with 0x400000A0 for 160.
        for (std::uint32_t id : {150u, 151u, 152u, 153u, 160u}) goods.push_back(ware.row(id));
        params.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(goods)));
    }
    // The modules are reset while the host still exists, and the trace variable is removed so that
    // it does not switch tracing on for later tests.
    void TearDown() override {
        reset_modules();
        ::unsetenv("KS_SHOP_TRACE");
        FmgSim::TearDown();
    }

    // Builds a complete table from the short rows. A second call replaces the earlier table, which
    // SlicedRepaint uses to change the shelf order after the pass.
    void load_shop(const std::vector<Row>& rows) {
        std::vector<sim::ParamRow> out;
        for (const auto& r : rows) {
            sim::ShopLineupRow s;
            s.equip_id = r.equip_id;
            s.equip_type = r.equip_type;
            s.event_flag_for_stock = r.stock_flag;
            s.event_flag_for_release = r.release_flag;
            s.sell_quantity = 1;
            s.value = 10;
            s.name_msg_id = r.name_msg_id;
            out.push_back(s.row(r.id));
        }
        params.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(out)));
    }
    // The sale pass over as many frames as it takes (it reads its writes back on a later frame);
    // the game's own frame work runs between them.
    bool run_sell(int frames = 8) {
        // Stops at the first tick that reports completion and gives the game a frame after an
        // unfinished one. A pass still open after the last frame returns false.
        for (int i = 0; i < frames; ++i) {
            if (kt::shop_sell::tick()) return true;
            host.advance_frames(1);
        }
        return false;
    }
    // Reads straight from the live row, not from the module's own records. The tests use offset 0
    // for the equip id, 23 for the equip type and 40 for the name id.
    template <class T>
    T shop_field(std::uint32_t row, std::size_t offset) const {
        return mem::read<T>(params.row(sim::holder::ShopLineupParam, row) + offset);
    }
    // The same for goods rows, where 0x30 is the icon and 0x3A and 0x70 are the two fields set in
    // SetUp.
    template <class T>
    T goods_field(std::uint32_t row, std::size_t offset) const {
        return mem::read<T>(params.row(sim::holder::EquipParamGoods, row) + offset);
    }

    sim::SimWorld world{host};
    // Blocks are numbered by flag / 1000: 1040 holds the stock flags, 1041 the release flag and
    // 11109 the bell flags.
    sim::EventFlagMan flags{host, {{1040}, {1041}, {11109}}};
    sim::SimShop shop{world, params, flags};
    ks_base::log::Capture log;
};

// --- shop hints -------------------------------------------------------------------------------

TEST_F(MerchantShelves, AShopOpenQueuesItsForeignReleasedUnboughtSlotsOnceAndCreditsViews) {
    load_shop({{100500, 150, 3, 1040000},
               {100501, 151, 3, 1040001},
               {100502, 152, 3, 1040002},            // bought
               {100503, 153, 3, 1040003, 1041000},   // not released
               {100504, 160, 3, 1040004}});          // own world
    flags.set(1040002, true);
    kt::shop_hints::configure({{1040000, 9003}, {1040001, 9001}, {1040002, 9002}, {1040003, 9004}, {1040004, 9005}});
    // Names the locations that can earn a view credit in this session. 9001 is on the shelf too
    // but not in this set, so it gets none.
    kt::shop_hints::reset_session({9003, 9002});

    // Before the scout reply: view credit only (bought slots too), nothing queued.
    kt::shop_hints::on_shop_open(100500, 100510);
    EXPECT_TRUE(log.contains("before the connect scout replied, so hints are DEFERRED"));
    // Credits follow the order of the rows, and 9002 is credited although its slot is already
    // bought.
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), ElementsAre(9003, 9002));
    EXPECT_THAT(kt::shop_hints::test_support::pending(), IsEmpty());

    scout::test_support::publish({{9003, foreign("Bow")}, {9001, foreign("Axe", "Bo", "Game C")},
                                  {9002, foreign("Cap")}, {9004, foreign("Orb")}, {9005, own("Gem", 0x40000010)}});
    log.clear();
    kt::shop_hints::on_shop_open(100500, 100510);
    // The batch is sorted by location: 9001 comes first although 9003 sits on the earlier row.
    EXPECT_THAT(kt::shop_hints::test_support::pending(), ElementsAre(ElementsAre(9001, 9003)));
    // The tally accounts for all five live rows: two hinted, one unreleased, one bought and one
    // for the own world.
    EXPECT_TRUE(log.contains("shop-hints: shop open rows 100500..=100510 (5 live) -> 2 foreign hint(s) [9001, 9003] | "
                             "skipped: vanilla 0 unreleased 1 bought 1 unknown-flag 0 own-world 1 unclassified 0 "
                             "already-hinted 0"));
    EXPECT_TRUE(log.contains("shop-hints: shelf holds 9001=Axe -> Bo (Game C) | 9003=Bow -> Ann (Game B)"));

    // The second open finds them claimed.
    log.clear();
    kt::shop_hints::on_shop_open(100500, 100510);
    // Still the first batch, because no phase has run to send it. The second open adds nothing and
    // counts both slots as already hinted.
    EXPECT_THAT(kt::shop_hints::test_support::pending(), ElementsAre(ElementsAre(9001, 9003)));
    EXPECT_TRUE(log.contains("-> 0 foreign hint(s) [] | skipped: vanilla 0 unreleased 1 bought 1 unknown-flag 0 "
                             "own-world 1 unclassified 0 already-hinted 2"));

    // A world entry drops the claims and the batch.
    kt::shop_hints::reset_on_world_entry();
    EXPECT_THAT(kt::shop_hints::test_support::pending(), IsEmpty());
    // With the claims gone the same open queues the same batch again.
    kt::shop_hints::on_shop_open(100500, 100510);
    EXPECT_THAT(kt::shop_hints::test_support::pending(), ElementsAre(ElementsAre(9001, 9003)));
}

// Each take hands on exactly the views credited since the one before, whether or not takes found
// nothing in between.
TEST_F(MerchantShelves, EachTakeOfViewedShopsHandsOnWhatCameSinceTheLastOne) {
    load_shop({{100500, 150, 3, 1040000}, {100501, 151, 3, 1040001}});
    kt::shop_hints::configure({{1040000, 9003}, {1040001, 9001}});
    // The credits can be earned by these two locations; a take before an open finds none.
    kt::shop_hints::reset_session({9003, 9001});
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), IsEmpty());
    kt::shop_hints::on_shop_open(100500, 100500);
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), ElementsAre(9003));
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), IsEmpty());
    kt::shop_hints::on_shop_open(100501, 100501);
    // A view recorded directly is handed on after the one from the shop open, in the order they
    // were made.
    kt::shop_hints::test_support::record_view(9005);
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), ElementsAre(9001, 9005));
    kt::shop_hints::on_shop_open(100500, 100501);
    kt::shop_hints::reset_on_world_entry();  // the credits go with the world they were made in
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), IsEmpty());
    // The world entry also lets the same shelves earn their credits once more, so both come back
    // although 9003 and 9001 were handed on before.
    kt::shop_hints::on_shop_open(100500, 100501);
    EXPECT_THAT(kt::shop_hints::take_viewed_shops(), ElementsAre(9003, 9001));
}

TEST_F(MerchantShelves, ShopOpenSpansOutsideTheWalkableRangeAreRefused) {
    load_shop({{100500, 150, 3, 1040000}});
    // One span for each rule: descending, negative, and too long, since 0 to 4096 inclusive is
    // 4097 rows.
    for (auto [start, end] : std::vector<std::pair<int, int>>{{5, 4}, {-1, 10}, {0, 4096}}) {
        log.clear();
        kt::shop_hints::on_shop_open(start, end);
        EXPECT_EQ(log.messages(Level::Warn),
                  std::vector<std::string>{fmt::format(
                      "shop-hints: refusing shop-open range [{}, {}] -- not a walkable ShopLineupParam span (inclusive, "
                      "ascending, at most 4096 rows). No hints for this open; the arguments are not what we believe "
                      "command 22 carries.",
                      start, end)});
    }
    log.clear();
    // 0 to 4095 is exactly 4096 rows and passes the range check, so the message is now about the
    // missing slot data.
    kt::shop_hints::on_shop_open(0, 4095);
    EXPECT_TRUE(log.contains("shop opened over rows 0..=4095 before slot_data was parsed"));
    // An empty configuration counts as configured: the open has no check rows to look for and
    // stays quiet.
    kt::shop_hints::configure({});
    log.clear();
    kt::shop_hints::on_shop_open(0, 4095);
    EXPECT_THAT(log.messages(), IsEmpty());
}

// --- shop sell --------------------------------------------------------------------------------

TEST_F(MerchantShelves, AnOwnWorldWareSellsTheRealItemAndItsEchoIsSkippedWhileTheRowHoldsIt) {
    load_shop({{100500, 150, 3, 1040000, 0, 77},     // own weapon: rewritten, nameMsgId cleared
               {100501, 151, 3, 1040001},            // foreign: left, derived pair
               {100502, 4321, 3, 1040002},           // the reward's id as goods: rewritten
               {100503, 153, 3, 1040003},            // exempt (a key item's flag)
               {100504, 9000, 0, 1040004}});         // already selling its reward
    // Location 9006 points at a flag that no row carries, which gives the one unmatched flag in
    // the log. The second argument exempts flag 1040003 from being sold natively.
    kt::shop_sell::configure({{9001, 1040000}, {9002, 1040001}, {9003, 1040002}, {9004, 1040003}, {9005, 1040004},
                              {9006, 1040009}},
                             {1040003});
    // Without scout data the pass cannot tell own rewards from foreign ones, so it leaves the rows
    // alone and tries again later.
    EXPECT_FALSE(kt::shop_sell::tick());  // no scout cache yet
    scout::test_support::publish({{9001, own("Sword", 0x00001F40)}, {9002, foreign("Bow")},
                                  {9003, own("Helm", 0x100010E1)}, {9004, own("Key", 0x40000099)},
                                  {9005, own("Staff", 0x00002328)}});
    log.clear();
    EXPECT_TRUE(run_sell());
    // 0x1F40 is 8000. The type becomes 0 for a weapon, and the row's own name id is cleared so
    // that the old text does not stay on the new ware.
    EXPECT_EQ(shop_field<std::int32_t>(100500, 0), 0x1F40);
    EXPECT_EQ(shop_field<std::uint8_t>(100500, 23), 0);
    EXPECT_EQ(shop_field<std::int32_t>(100500, 40), -1);
    EXPECT_EQ(shop_field<std::int32_t>(100501, 0), 151);
    // The reward is armour 0x10E1 = 4321, the same number the row already held as goods. Comparing
    // ids alone would take it for finished, so the type has to be compared as well.
    EXPECT_EQ(shop_field<std::int32_t>(100502, 0), 0x10E1);
    EXPECT_EQ(shop_field<std::uint8_t>(100502, 23), 1);
    EXPECT_EQ(shop_field<std::int32_t>(100503, 0), 153);
    EXPECT_TRUE(log.contains("shop-sell: read-back OK -- all 2 written row(s) hold the equipId and equipType we wrote"));
    // Three rows are owned but two were written: row 100504 already sold weapon 9000, which is
    // 0x2328.
    EXPECT_TRUE(log.contains("shop-sell: rewrote 2 own-world slot(s) to natively sell their reward (3 owned in total"));
    EXPECT_TRUE(log.contains("shop-sell: skip tally -- 5 check row(s) seen, 1 exempt (client-settable flag), 0 no scout "
                             "entry, 1 no ks_sell_id (foreign/gem), 0 unsellable category"));
    EXPECT_TRUE(log.contains("5 configured flag(s) matched a live row, 1 did NOT"));
    EXPECT_TRUE(log.contains("shop-preview/icon: derived 2 (loc -> vanilla ware) pair(s)"));
    // The two rows left alone give preview pairs from their original goods, 151 = 0x97 and 153 =
    // 0x99, each with the goods bits added.
    EXPECT_EQ(kt::shop_preview::table_copy(),
              (kt::shop_preview::PreviewTable{{9002, 0x40000097}, {9004, 0x40000099}}));
    // A row that needed no write is owned too, while the exempt row is not.
    EXPECT_TRUE(kt::shop_sell::owns_row(100504));
    EXPECT_FALSE(kt::shop_sell::owns_row(100503));

    // The sale hands out the real item once; its echo is skipped.
    EXPECT_EQ(shop.buy_ware(100500), sim::Purchase::Bought);
    EXPECT_EQ(world.inventory().held(0x1F40), 1u);
    EXPECT_TRUE(kt::shop_sell::echo_skip_check(9001));
    // Unbought, exempt and unknown locations are granted.
    EXPECT_FALSE(kt::shop_sell::echo_skip_check(9003));
    // The flag of an exempt slot can be set without a sale, so a set flag must not cause its item
    // to be skipped.
    flags.set(1040003, true);
    EXPECT_FALSE(kt::shop_sell::echo_skip_check(9004));
    EXPECT_FALSE(kt::shop_sell::echo_skip_check(12345));

    // A reverted row refuses the skip: the sale paid the vanilla ware.
    mem::write<std::int32_t>(params.row(sim::holder::ShopLineupParam, 100500), 150);
    log.clear();
    EXPECT_FALSE(kt::shop_sell::echo_skip_check(9001));
    EXPECT_TRUE(log.contains("shop-sell: echo-skip REFUSED for loc 9001 -- stock flag 1040000 is set but row 100500 no "
                             "longer sells the reward (equipId 8000/type 0 expected; param revert?)"));

    // Latched until the world entry clears it; a bought slot gets no echo entry on the next pass.
    EXPECT_TRUE(kt::shop_sell::tick());
    kt::shop_sell::clear_done_latch();
    EXPECT_TRUE(run_sell());
    // Location 9001 was bought before this pass, so a sale of the newly written row cannot explain
    // its flag. 9003 is still unbought and keeps its entry.
    EXPECT_FALSE(kt::shop_sell::test_support::echo_skip_table()->contains(9001));
    EXPECT_TRUE(kt::shop_sell::test_support::echo_skip_table()->contains(9003));
}

TEST_F(MerchantShelves, TheTraceFilterLogsTheRowsItNames) {
    load_shop({{12, 150, 3, 1040000}, {13, 151, 3, 1040001}, {14, 152, 3, 1040002}});
    kt::shop_sell::configure({{9001, 1040000}, {9002, 1040001}}, {});
    scout::test_support::publish({{9001, own("Sword", 0x00001F40)}});
    ::setenv("KS_SHOP_TRACE", "12, x,+13", 1);
    // The filter has blanks, a plus sign and a part that is no number. Rows 12 and 13 are still
    // traced, and the x is passed over.
    EXPECT_TRUE(run_sell());
    EXPECT_TRUE(log.contains("shop-sell TRACE row 12: LIVE equipId 150 equipType 3"));
    // Row 13 is a check row without scout data, so its trace gives the reason for the skip instead
    // of a plan.
    EXPECT_TRUE(log.contains("shop-sell TRACE row 13 (loc 9002): SKIP -- no scout entry"));
    EXPECT_TRUE(log.contains("shop-sell TRACE row 12 (loc 9001): PLAN sell_fid 8000 -> equipId 8000 equipType 0 (row "
                             "holds equipId 150 equipType 3) -- write NEEDED"));
    EXPECT_TRUE(log.contains("shop-sell TRACE row 12: READ-BACK equipId 8000 (wrote 8000)"));
    EXPECT_FALSE(log.contains("TRACE row 14"));
}

TEST_F(MerchantShelves, AWriteTheGameTakesBackIsNamedInTheMismatchLineAndItsEchoIsGranted) {
    load_shop({{100500, 150, 3, 1040000}, {100501, 151, 3, 1040001}});
    // The game drops writes to this one row, so the plan and the row differ when the pass reads it
    // back.
    params.ignore_writes(sim::holder::ShopLineupParam, 100501);
    kt::shop_sell::configure({{9001, 1040000}, {9002, 1040001}}, {});
    scout::test_support::publish({{9001, own("Sword", 0x00001F40)}, {9002, own("Axe", 0x00002328)}});
    EXPECT_TRUE(run_sell());
    EXPECT_TRUE(log.contains("shop-sell: READ-BACK MISMATCH on 1 of 2 written row(s) -- the write did NOT stick. First "
                             "10: row 100501: wrote equipId 9000/type 0, read back 151/3"));
    EXPECT_FALSE(log.contains("read-back OK"));
    // The pass latches all the same; the sale paid the vanilla ware, so the echo is granted.
    EXPECT_TRUE(kt::shop_sell::done());
    // The sale hands out goods 151, the ware the row really holds, so the reward has to come by
    // the ordinary grant.
    EXPECT_EQ(shop.buy_ware(100501), sim::Purchase::Bought);
    EXPECT_EQ(world.inventory().held(0x40000000u | 151u), 1u);
    EXPECT_FALSE(kt::shop_sell::echo_skip_check(9002));
    EXPECT_TRUE(log.contains("shop-sell: echo-skip REFUSED for loc 9002"));
}

TEST_F(MerchantShelves, ALargeTableIsSoldOverSeveralFramesAndAConfigureInTheMiddleStartsAgain) {
    // 5,000 rows: every other one a check, every fourth an own sellable reward.
    std::vector<Row> rows;
    std::unordered_map<std::int64_t, std::uint32_t> loc_flags;
    scout::ScoutCache cache;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        Row r{100000 + i, 150, 3, 0};
        // Odd rows keep stock flag 0 and are no checks. The even ones give 2500 checks, of which
        // those divisible by four, 1250, are own rewards.
        if (i % 2 == 0) {
            r.stock_flag = 1040000 + i / 2;
            loc_flags.emplace(300000 + i, r.stock_flag);
            cache.emplace(300000 + i, i % 4 == 0 ? own("Own", 0x00001000u + i) : foreign("Far"));
        }
        rows.push_back(r);
    }
    load_shop(rows);
    scout::test_support::publish(std::move(cache));
    kt::shop_sell::configure(loc_flags, {});
    // Two ticks leave the pass unfinished, so the configure that follows lands in the middle of
    // it.
    EXPECT_FALSE(kt::shop_sell::tick());
    EXPECT_FALSE(kt::shop_sell::tick());
    // The slot data is applied again while the pass is half way: the pass starts from the top.
    kt::shop_sell::configure(loc_flags, {1040000});
    log.clear();
    // Starts at 1 to count the tick that finally succeeds, which the loop condition itself does
    // not count.
    int frames = 1;
    while (!kt::shop_sell::tick()) ++frames;
    // Had the half-done pass been continued, fewer frames might do and the tally would miss rows;
    // the counts below cover the full table once.
    EXPECT_GE(frames, 3);
    EXPECT_EQ(log.count("shop-sell: skip tally"), 1u);
    EXPECT_TRUE(log.contains("shop-sell: skip tally -- 2500 check row(s) seen, 1 exempt (client-settable flag), 0 no "
                             "scout entry, 1250 no ks_sell_id (foreign/gem), 0 unsellable category"));
    // 1250 own rewards less the exempt first row leave 1249 writes, and the echo table has the
    // same size.
    EXPECT_TRUE(log.contains("shop-sell: read-back OK -- all 1249 written row(s)"));
    // The last own row: 4996 divides by four, and its id is 0x1000 + 4996 = 9092.
    EXPECT_EQ(shop_field<std::int32_t>(100000 + 4996, 0), 0x1000 + 4996);
    EXPECT_EQ(shop_field<std::int32_t>(100000, 0), 150);  // exempt
    EXPECT_EQ(kt::shop_sell::test_support::echo_skip_table()->size(), 1249u);
}

TEST(ShopKeys, ParseShopKey) {
    using kestrune_tessary::slot_data::parse_shop_key;
    EXPECT_EQ(parse_shop_key("shop:100016"), 100016u);
    // Blanks around the key and a plus sign before the digits are accepted; a blank inside the key
    // is not, as the list below shows.
    EXPECT_EQ(parse_shop_key("  shop:+100016 \t"), 100016u);
    EXPECT_EQ(parse_shop_key("shop:4294967295"), 4294967295u);
    // Covers a missing number, a sign without digits, a wrong prefix, trailing text, and
    // 4294967296, which is one more than 32 bits can hold.
    for (const char* bad : {"shop:", "shop:-1", "Shop:1", "shop: 1", "shop:4294967296", "shop:+", "shop", "shop:1x", ""}) {
        EXPECT_EQ(parse_shop_key(bad), std::nullopt) << bad;
    }
    // The category is read from the top four bits: 4 becomes type 3 and 8 becomes type 4, while 3
    // and 9 have no shop type.
    EXPECT_EQ(kt::shop_sell::equip_type_of(0x40000001), 3);
    EXPECT_EQ(kt::shop_sell::equip_type_of(0x80000001), 4);
    EXPECT_EQ(kt::shop_sell::equip_type_of(0x30000001), std::nullopt);
    EXPECT_EQ(kt::shop_sell::equip_type_of(0x90000001), std::nullopt);
    EXPECT_FALSE(kt::shop_sell::on_bag_add(0x40000001));
}

// --- shop icon --------------------------------------------------------------------------------

TEST_F(MerchantShelves, ForeignAndRegionLockWaresTakeTheFlowerProtectedAndSoldOnesDoNot) {
    // Location 2 is an own item whose name is a region lock, location 3 an ordinary own item, and
    // location 4 has no scout entry.
    scout::test_support::publish({{1, foreign("Bow")}, {2, own("Key of Ash", 0x40000001)}, {3, own("Sword", 0x1F40)},
                                  {5, foreign("Cap")}});
    // Locations 1 and 5 share goods row 150. Locations 6 and 7 both end in 160, but 6 lacks the
    // goods bits, so just 7 refers to the protected goods row.
    kt::shop_icon::configure({{1, 0x40000096}, {2, 0x40000097}, {3, 0x40000098}, {4, 0x40000099},
                              {5, 0x40000096}, {6, 0x000000A0}, {7, 0x400000A0}});
    // Without the protected list the pass could change a row that is also a real reward, so it
    // waits for the list even if that turns out short.
    EXPECT_FALSE(kt::shop_icon::tick());  // protected rows not yet handed over
    kt::shop_icon::configure_protected_rows({160});
    kt::shop_icon::configure_region_locks({"Key of Ash"});
    log.clear();
    EXPECT_TRUE(kt::shop_icon::tick());
    // A flowered row takes the icon found in the flower's own goods row. Its field at 0x3A goes
    // from 599 to 999, while 0x70 keeps its 600.
    EXPECT_EQ(goods_field<std::uint16_t>(150, 0x30), 777);
    EXPECT_EQ(goods_field<std::int16_t>(150, 0x3A), 999);
    EXPECT_EQ(goods_field<std::int16_t>(150, 0x70), 600);
    EXPECT_EQ(goods_field<std::uint16_t>(151, 0x30), 777);  // region lock, own world
    EXPECT_EQ(goods_field<std::uint16_t>(152, 0x30), 5);    // sold by shop_sell
    EXPECT_EQ(goods_field<std::uint16_t>(153, 0x30), 777);  // unscouted
    EXPECT_EQ(goods_field<std::uint16_t>(160, 0x30), 5);    // protected
    EXPECT_EQ(goods_field<std::int16_t>(160, 0x3A), 599);
    EXPECT_THAT(log.messages(), ElementsAre(
        "shop-icon: 2 foreign/gem slot(s) + 1 region-lock slot(s) flowered, 1 own-world handled by shop_sell, 1 "
        "slot(s) LEFT VANILLA because their ware is a real item this seed can grant (flowering it would re-icon every "
        "copy globally) (telescope iconId 777)"));
}

// --- shop repoint -----------------------------------------------------------------------------

TEST_F(MerchantShelves, CheckRowsPointAtTheirPreviewGoodExceptOwnedOnes) {
    load_shop({{100500, 9000, 0, 1040000},       // owned by shop_sell
               {100501, 4000, 2, 1040001, 0, 55}, // repointed
               {100502, 152, 3, 1040002, 0, 66},  // already pointed
               {100503, 153, 3, 1040003},         // no preview entry
               {100504, 153, 3, 1040004}});       // preview not a goods row
    const std::unordered_map<std::int64_t, std::uint32_t> loc_flags{
        {1, 1040000}, {2, 1040001}, {3, 1040002}, {4, 1040003}, {5, 1040004}};
    scout::test_support::publish({{1, own("Staff", 0x00002328)}});
    kt::shop_sell::configure(loc_flags, {});
    kt::shop_repoint::configure(loc_flags);
    // The four entries reach the different outcomes: row 150 belongs to an owned slot, 151 is a
    // real change, 152 is already in place, and 0x10000001 is no goods id. Location 4 is left out
    // on purpose.
    kt::shop_preview::configure({{1, 0x40000096}, {2, 0x40000097}, {3, 0x40000098}, {5, 0x10000001}});
    // The sale pass decides which rows are owned; pointing rows at previews before that could
    // overwrite a row it is about to sell from.
    EXPECT_FALSE(kt::shop_repoint::tick());  // waits for shop_sell
    ASSERT_TRUE(run_sell());
    log.clear();
    EXPECT_TRUE(kt::shop_repoint::tick());
    EXPECT_EQ(shop_field<std::int32_t>(100500, 0), 9000);
    // The row held armour 4000, so id and type both change, and its name id 55 is cleared.
    EXPECT_EQ(shop_field<std::int32_t>(100501, 0), 151);
    EXPECT_EQ(shop_field<std::uint8_t>(100501, 23), 3);
    EXPECT_EQ(shop_field<std::int32_t>(100501, 40), -1);
    // A row that already points at its preview is not written, so its name id 66 stays.
    EXPECT_EQ(shop_field<std::int32_t>(100502, 40), 66);
    EXPECT_EQ(shop_field<std::int32_t>(100503, 0), 153);
    EXPECT_THAT(log.messages(), ElementsAre(
        "shop-repoint: repointed 1 shop check row(s) at their preview good (5 check row(s) seen, 1 owned by shop_sell, "
        "1 already pointed, 1 no preview entry, 1 preview not a GOODS row)",
        "shop-repoint: no-preview check row(s): row 100503 (loc 4) -- these slots keep their VANILLA ware while still "
        "firing the check (clients#402)"));
}

TEST_F(MerchantShelves, TheNoPreviewListNamesTwentyRowsAndCountsTheRest) {
    std::vector<Row> rows;
    std::unordered_map<std::int64_t, std::uint32_t> loc_flags;
    // 25 rows against a limit of 20: the list ends at row 100519, location 119, and the other five
    // are counted.
    for (std::uint32_t i = 0; i < 25; ++i) {
        rows.push_back({100500 + i, 150, 3, 1040000 + i});
        loc_flags.emplace(100 + i, 1040000 + i);
    }
    load_shop(rows);
    // An empty reply still counts as an answer, which lets the sale pass finish and the repoint
    // pass start.
    scout::test_support::publish({});
    kt::shop_sell::configure(loc_flags, {});
    kt::shop_repoint::configure(loc_flags);
    // The table has an entry, but for a location that none of the rows has, so the pass runs and
    // repoints nothing.
    kt::shop_preview::configure({{999, 0x40000096}});
    ASSERT_TRUE(run_sell());
    log.clear();
    EXPECT_TRUE(kt::shop_repoint::tick());
    EXPECT_TRUE(log.contains("row 100519 (loc 119) +5 more -- these slots keep"));
    EXPECT_FALSE(log.contains("row 100520"));
    EXPECT_TRUE(log.contains("shop-repoint: INERT -- 25 check row(s) matched and none was repointed."));
}

// --- shop preview -----------------------------------------------------------------------------

class ShopPreview : public MerchantShelves {
protected:
    void SetUp() override {
        MerchantShelves::SetUp();
        // Three rows sell goods 151, two on one shelf and one on the other. They share one text
        // entry, which is the conflict the repaint has to settle for the open shop.
        load_shop({{100500, 150, 3, 1040000},
                   {100501, 151, 3, 1040001},
                   {100502, 151, 3, 1040002},
                   {100600, 151, 3, 1040003}});
        kt::shop_hints::configure({{1040000, 1}, {1040001, 2}, {1040002, 3}, {1040003, 4}});
        scout::test_support::publish({{1, foreign("Bow", "Ann", "Game B", 1)},
                                      {2, foreign("Axe")},
                                      {3, foreign("Cap")},
                                      {4, foreign("Orb")},
                                      {5, own("Sword", 0x1F40)},
                                      {6, foreign("Lantern")}});
        kt::shop_preview::configure_protected_rows(std::unordered_set<std::uint32_t>{160});
        kt::shop_preview::configure_region_locks(std::unordered_set<std::string>{"Orb"});
        // Location 4 is Orb, the region lock. Location 6 appears twice, as the protected goods 160
        // and as a non-goods id ending in 160; location 7 has no scout entry.
        kt::shop_preview::configure({{1, 0x40000096}, {2, 0x40000097}, {3, 0x40000097}, {4, 0x40000097},
                                     {5, 0x40000098}, {6, 0x400000A0}, {7, 0x40000099}, {6, 0x000000A0}});
    }
    // Reads the name table, block 10, as the game would look it up; the marker text keeps a
    // missing entry from passing as an empty one.
    std::string name(std::uint32_t id) const { return shown(10, id).value_or("<none>"); }
    std::string caption(std::uint32_t id) const { return shown(24, id).value_or("<none>"); }
};

TEST_F(ShopPreview, ThePassPublishesPaddedTextsAndTheRepaintNamesTheOpenShopsSlots) {
    log.clear();
    EXPECT_TRUE(kt::shop_preview::tick());
    EXPECT_EQ(name(150), "Bow");
    EXPECT_EQ(caption(150), "TY: Bow\nFor: Ann (Game B)\nUseful");
    EXPECT_EQ(shown(20, 150), "TY: Bow\nFor: Ann (Game B)\nUseful");
    // Until a shop is open, no single name would be right for every slot on row 151, so the pass
    // gives it a neutral one.
    EXPECT_EQ(name(151), "Tessary Items");  // three different items share row 151
    EXPECT_THAT(caption(151), HasSubstr("TY: 3 DIFFERENT items"));
    EXPECT_EQ(name(160), "Goods 160");  // protected
    // The two distinct rows are 150 and 151. Location 6 is the slot left vanilla, and location 5
    // is the own one handled by the sale.
    EXPECT_TRUE(log.contains("shop-preview: 3 foreign/gem slot(s) + 1 region-lock slot(s) marked (2 distinct, 1 "
                             "own-world via shop_sell, 1 left vanilla to protect a real good's shared FMG entry, 1 row(s) "
                             "SHARED by slots holding different items -> labelled 'Tessary Items' rather than named after "
                             "one of them, world#231) -> extend-swap names=2 infos=2 captions=2"));

    // The buy menu reads them through the game's own lookup.
    const auto menu = sim::read_buy_menu(params, messages, 100500, 100502);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].ware, 0x40000096u);
    EXPECT_EQ(menu[0].caption, u"TY: Bow\nFor: Ann (Game B)\nUseful");
    EXPECT_EQ(menu[1].name, u"Tessary Items");
    // The icon stays 5 because this pass changes texts alone; icons belong to a module that did
    // not run here.
    EXPECT_EQ(menu[0].icon, 5);

    // The open shop's slots: row 151 shows shelf 100500's first slot on it, then shelf 100600's.
    kt::shop_preview::note_shop_open(100500, 100502);
    log.clear();
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_EQ(name(150), "Bow");
    EXPECT_EQ(name(151), "Tessary Items");  // Axe and Cap both on 151 in this shelf
    // Two goods rows with a name, an info and a caption each make six rewrites. Axe and Cap still
    // share row 151 on this shelf, so it counts as one slot with the neutral name.
    EXPECT_TRUE(log.contains("shop-preview: shelf rows 100500..=100502 repainted -- 2 TY slot(s) named for THIS shop (6 "
                             "FMG rewrite(s) in place, 0 skipped)"));
    // This shelf has just the Orb on row 151, so the shared row can take its real name while the
    // shop is open.
    kt::shop_preview::note_shop_open(100600, 100600);
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_EQ(name(151), "Orb");
    EXPECT_EQ(caption(151), "TY: Orb\nREGION UNLOCK\nBuy this to open the region.");
    EXPECT_FALSE(kt::shop_preview::test_support::shelf_pending());

    // The same shelf again is consumed without a write.
    log.clear();
    kt::shop_preview::note_shop_open(100600, 100600);
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_THAT(log.messages(), IsEmpty());
    EXPECT_FALSE(kt::shop_preview::test_support::shelf_pending());
}

TEST_F(ShopPreview, AnOpenBeforeTheLatchWaitsAndAReplacedBlockReArmsTheBaseline) {
    // Two opens before the texts are published: the later one replaces the earlier, and the
    // repaint below keeps it pending because there are no published slots to write into yet.
    kt::shop_preview::note_shop_open(100000, 100001);
    kt::shop_preview::note_shop_open(100600, 100600);  // the newer open wins
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_TRUE(kt::shop_preview::test_support::shelf_pending());
    ASSERT_TRUE(kt::shop_preview::tick());
    // Once the pass has latched, the waiting open is served without being noted again.
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_EQ(name(151), "Orb");

    // Another writer replaces the caption block: one STALE line, a new pass, then the repaint.
    messages.load(24, ks_test::vanilla_captions());
    kt::shop_preview::note_shop_open(100500, 100502);
    log.clear();
    // The repaint compares the live blocks with those the pass published. Writing into a replaced
    // block could hit texts of another layout, so it drops the latch and keeps the shelf pending.
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_EQ(log.count("found a STALE cat-24 block; re-arming the padded baseline first"), 1u);
    EXPECT_FALSE(kt::shop_preview::test_support::latched());
    EXPECT_TRUE(kt::shop_preview::test_support::shelf_pending());
    // Calling it again before the pass has run changes nothing and adds no second STALE line,
    // which the count at the end confirms.
    kt::shop_preview::repaint_on_shop_open();  // waits for the pass
    EXPECT_TRUE(kt::shop_preview::tick());
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_EQ(name(151), "Tessary Items");
    EXPECT_EQ(caption(150), "TY: Bow\nFor: Ann (Game B)\nUseful");
    EXPECT_EQ(log.count("STALE"), 1u);
    EXPECT_FALSE(kt::shop_preview::test_support::shelf_pending());
}

TEST_F(ShopPreview, TheRepaintWritesOnlyIntoSlotsThePassPublished) {
    ASSERT_TRUE(kt::shop_preview::tick());
    // A shorter host text takes the place of row 150's published slot (same block, new offset).
    const std::uintptr_t block = messages.block(10);
    // The block holds a pointer to its offset table at 24 and its id groups from 40 on. A group is
    // 16 bytes with its first slot index, first id and last id.
    const std::uintptr_t offsets = mem::read<std::uintptr_t>(block + 24);
    const std::uintptr_t group = block + 40;
    // The search below walks the groups until one spans id 150. Its first index plus the distance
    // from its first id then gives the slot.
    std::uint32_t g = 0;
    while (!(mem::read<std::uint32_t>(group + 16 * g + 4) <= 150 && 150 <= mem::read<std::uint32_t>(group + 16 * g + 8))) ++g;
    const auto index = mem::read<std::uint32_t>(group + 16 * g) + (150 - mem::read<std::uint32_t>(group + 16 * g + 4));
    const std::uintptr_t other_slot = block + mem::read<std::uint64_t>(offsets + 8 * (index + 1));
    const auto original = mem::read<std::uint64_t>(offsets + 8 * index);
    // Row 150's name now points at the text of the next slot, inside the same block. The block
    // address still matches, so just a check of the slot itself can notice it.
    mem::write<std::uint64_t>(offsets + 8 * index, other_slot - block);
    kt::shop_preview::note_shop_open(100500, 100500);
    log.clear();
    kt::shop_preview::repaint_on_shop_open();
    // Info and caption are written and the name is skipped, three texts for the one slot.
    EXPECT_TRUE(log.contains("shop-preview: shelf rows 100500..=100500 repainted -- 1 TY slot(s) named for THIS shop (2 "
                             "FMG rewrite(s) in place, 1 skipped)"));
    // A write through the changed offset would have landed in this neighbour's text.
    EXPECT_EQ(name(151), "Tessary Items");
    // Restores the table before the fixture takes the texts down.
    mem::write<std::uint64_t>(offsets + 8 * index, original);
}

TEST_F(ShopPreview, AnEmptyTableLatchesAtOnceAndOpensAreConsumedWithoutARepaint) {
    // Replaces the table from SetUp with an empty one: the pass has nothing to publish, yet it
    // must latch so that shop opens do not stay pending.
    kt::shop_preview::configure({});
    log.clear();
    EXPECT_TRUE(kt::shop_preview::tick());
    EXPECT_THAT(log.messages(), IsEmpty());
    // No block was swapped, so there is no published block to compare with and the vanilla texts
    // stay.
    EXPECT_EQ(kt::shop_preview::test_support::published_block(10), std::nullopt);
    kt::shop_preview::note_shop_open(100500, 100502);
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_FALSE(kt::shop_preview::test_support::shelf_pending());
    EXPECT_EQ(name(150), "Goods 150");
}

TEST_F(ShopPreview, ALargeTableIsBuiltOverSeveralFramesAndAConfigureInTheMiddleStartsAgain) {
    scout::ScoutCache cache;
    kt::shop_preview::PreviewTable table;
    for (std::uint32_t i = 0; i < 600; ++i) {
        cache.emplace(50000 + i, foreign(fmt::format("Thing {}", i)));
        table.emplace_back(50000 + i, 0x40000000u | (1000 + i));
    }
    scout::test_support::publish(std::move(cache));
    kt::shop_preview::configure(table);
    // Two unfinished ticks put the build in the middle of its 600 entries when the shorter table
    // arrives.
    EXPECT_FALSE(kt::shop_preview::tick());
    EXPECT_FALSE(kt::shop_preview::tick());
    // Leaves 500 entries, so entries kept from the first build would show as a count above 500.
    table.resize(500);
    kt::shop_preview::configure(table);
    log.clear();
    int frames = 1;
    while (!kt::shop_preview::tick()) ++frames;
    // The restarted build again spans several frames, and the summary line is written once for the
    // table that counts.
    EXPECT_GE(frames, 3);
    EXPECT_EQ(log.count("slot(s) marked"), 1u);
    EXPECT_TRUE(log.contains("shop-preview: 500 foreign/gem slot(s) + 0 region-lock slot(s) marked (500 distinct"));
    EXPECT_EQ(kt::shop_preview::test_support::overrides().size(), 500u);
}

// A pass of 600 new goods rows, built over several frames and left just before its injection.
class StagedPreview : public ShopPreview {
protected:
    void SetUp() override {
        ShopPreview::SetUp();
        scout::ScoutCache cache;
        kt::shop_preview::PreviewTable table;
        // Goods rows 1000 to 1599 have no vanilla texts here, so publishing them needs larger
        // tables and not just rewritten entries.
        for (std::uint32_t i = 0; i < 600; ++i) {
            cache.emplace(50000 + i, foreign(fmt::format("Thing {}", i)));
            table.emplace_back(50000 + i, 0x40000000u | (1000 + i));
        }
        scout::test_support::publish(std::move(cache));
        kt::shop_preview::configure(table);
        // The first tick is unconditional because nothing is being built before it. The loop then
        // runs as long as the build lasts, with ten ticks as a limit against hanging.
        for (int i = 0; i < 10 && (i == 0 || kt::shop_preview::test_support::building()); ++i) {
            EXPECT_FALSE(kt::shop_preview::tick());
        }
        ASSERT_FALSE(kt::shop_preview::test_support::building());
        log.clear();
    }
    // Names, infos and captions in that order. The addresses change when a table is swapped, so
    // comparing them shows the frame on which it was published.
    std::array<std::uintptr_t, 3> blocks() const { return {messages.block(10), messages.block(20), messages.block(24)}; }
};

TEST_F(StagedPreview, EachTableIsStagedOnItsOwnFrameAndAllThreeArePublishedOnOneFrame) {
    const auto before = blocks();
    int frames = 0;
    // Three ticks stage one table each and report false; the fourth publishes and ends the loop.
    // Until then the old addresses must stand for all three, or the game could show new names with
    // old captions.
    while (!kt::shop_preview::tick()) {
        ++frames;
        ASSERT_LT(frames, 10);
        EXPECT_EQ(blocks(), before) << "a table was published before the others, frame " << frames;
    }
    EXPECT_EQ(frames, 3);
    const auto after = blocks();
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NE(after[c], before[c]) << c;
    EXPECT_EQ(name(1000), "Thing 0");
    // The last of the 600 rows, 1000 + 599, so the tables are checked at both ends.
    EXPECT_EQ(caption(1599), "TY: Thing 599\nFor: Ann (Game B)\nProgression");
    EXPECT_EQ(shown(20, 1300), "TY: Thing 300\nFor: Ann (Game B)\nProgression");
    EXPECT_EQ(name(150), "Goods 150");  // a vanilla neighbour
    EXPECT_TRUE(log.contains("-> extend-swap names=600 infos=600 captions=600"));
    EXPECT_EQ(log.count("FMG extend-swap(cat 24): swapped"), 1u);
}

TEST_F(StagedPreview, ATableSwappedWhileStagedIsStagedAgainSoTheOtherRewriteSurvives) {
    // After two ticks the name table is staged from the block as it was then. The swap below makes
    // that copy outdated.
    EXPECT_FALSE(kt::shop_preview::tick());  // names staged
    EXPECT_FALSE(kt::shop_preview::tick());  // infos staged
    // Another feature rewrites the names between the staging and the publishing frame.
    ASSERT_TRUE(kt::fmg_inject::extend_swap(10, std::vector<kt::fmg_inject::FmgEntry>{{170, u"Lot 170"}}));
    int frames = 0;
    while (!kt::shop_preview::tick()) ASSERT_LT(++frames, 10);
    // Publishing the outdated copy would need two more ticks and lose the other text. Staging the
    // names again takes longer, and both rewrites are kept.
    EXPECT_GE(frames, 3);
    EXPECT_EQ(name(170), "Lot 170");
    EXPECT_EQ(name(1000), "Thing 0");
    EXPECT_EQ(caption(1000), "TY: Thing 0\nFor: Ann (Game B)\nProgression");
    EXPECT_TRUE(log.contains("-> extend-swap names=600 infos=600 captions=600"));
}

// A shelf repainted over several frames: rows 100500 and 100501 name goods rows 151 and 150 in
// that order; shelf 100600 names 151 alone.
class SlicedRepaint : public ShopPreview {
protected:
    void SetUp() override {
        ShopPreview::SetUp();
        ASSERT_TRUE(kt::shop_preview::tick());
        // The new table reverses the order of the goods rows, so the first slice of the shelf
        // works on the shared row 151.
        load_shop({{100500, 151, 3, 1040001}, {100501, 150, 3, 1040000}, {100600, 151, 3, 1040003}});
        // Gives row 151 a text from another shelf first. A change to Axe below is then clearly the
        // work of the first slice.
        kt::shop_preview::note_shop_open(100600, 100600);
        kt::shop_preview::repaint_on_shop_open();
        EXPECT_EQ(name(151), "Orb");
        // Two rows and their plan take four units, each slot written eight: one slot a frame.
        kt::shop_preview::test_support::set_repaint_units(12);
        kt::shop_preview::note_shop_open(100500, 100501);
        kt::shop_preview::repaint_on_shop_open();  // rows and plan, the first slot
        EXPECT_EQ(name(151), "Axe");
        // Row 150 already reads Bow from the pass; its slot in this shelf is not yet repainted,
        // which is why the shelf is still pending.
        EXPECT_EQ(name(150), "Bow");
        EXPECT_TRUE(kt::shop_preview::test_support::shelf_pending());
    }
    // Runs the pass and the repaint together, because a repaint that found a replaced block cannot
    // go on until the pass has latched again.
    void finish() {
        for (int i = 0; i < 8 && kt::shop_preview::test_support::shelf_pending(); ++i) {
            kt::shop_preview::tick();
            kt::shop_preview::repaint_on_shop_open();
        }
        EXPECT_FALSE(kt::shop_preview::test_support::shelf_pending());
    }
};

TEST_F(SlicedRepaint, TheShelfIsWholeOnlyAtItsLastSliceAndLogsOnce) {
    log.clear();
    // The second slice handles row 150 and ends the shelf. Its log line adds up both slices: two
    // slots with three texts each.
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_FALSE(kt::shop_preview::test_support::shelf_pending());
    EXPECT_EQ(name(151), "Axe");
    EXPECT_EQ(caption(150), "TY: Bow\nFor: Ann (Game B)\nUseful");
    EXPECT_THAT(log.messages(), ElementsAre("shop-preview: shelf rows 100500..=100501 repainted -- 2 TY slot(s) named for "
                                            "THIS shop (6 FMG rewrite(s) in place, 0 skipped)"));
}

TEST_F(SlicedRepaint, ReopeningTheLastWholeShelfMidSliceRepaintsIt) {
    // Row 151 already names this shelf's slot; the shop before it is opened again.
    kt::shop_preview::note_shop_open(100600, 100600);
    log.clear();
    // Shelf 100600 was the last one finished, and the same shelf is normally skipped. The slice in
    // between has overwritten row 151, so the skip must not apply here.
    finish();
    EXPECT_EQ(name(151), "Orb");
    EXPECT_EQ(log.count("shop-preview: shelf rows 100600..=100600 repainted"), 1u);
    // The shelf that was left half way writes no summary line.
    EXPECT_EQ(log.count("100500..=100501"), 0u);
}

TEST_F(SlicedRepaint, AReplacedBlockMidSliceReArmsAndTheShelfIsRepaintedWhole) {
    // The fresh block loses both the pass's names and the Axe written by the first slice, so
    // continuing with the second slot alone would not be enough.
    messages.load(10, ks_test::vanilla_names());
    log.clear();
    kt::shop_preview::repaint_on_shop_open();
    EXPECT_EQ(log.count("found a STALE cat-10 block"), 1u);
    EXPECT_FALSE(kt::shop_preview::test_support::latched());
    // Runs the new pass and then the whole shelf from its first slot, which leaves one STALE line
    // and one summary.
    finish();
    EXPECT_EQ(name(151), "Axe");
    EXPECT_EQ(name(150), "Bow");
    EXPECT_EQ(log.count("STALE"), 1u);
    EXPECT_EQ(log.count("shop-preview: shelf rows 100500..=100501 repainted -- 2 TY slot(s)"), 1u);
}

// --- merchant bells ---------------------------------------------------------------------------

TEST_F(MerchantShelves, AnOpenHandsTheBellInOnceWithANotice) {
    kt::merchant_bells::enable(true);
    EXPECT_TRUE(log.contains("merchant bells: ON -- opening a merchant's buy menu hands their Bell Bearing to the Hollow "
                             "Sisters (38 merchant(s) covered;"));
    kt::merchant_bells::report_unstocked({{100500, 1040000}});  // the smith [1] is stocked
    // The first run takes the flags as they are for its starting point, so later changes can be
    // told from bells handed in before.
    kt::merchant_bells::vanilla_baseline();
    log.clear();
    kt::merchant_bells::hand_in(100500, 100510);
    EXPECT_TRUE(flags.get(11109720));
    EXPECT_THAT(log.messages(Level::Info),
                ElementsAre("merchant bells: Smith's Bell Bearing [1] handed to the Hollow Sisters (flag 11109720 set on "
                            "shop 100500..100510); 1 this session"));
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), "Smith's Bell Bearing [1] delivered to the Hollow Sisters");
    // The flag is already set, so the second open logs that and gives no notice.
    kt::merchant_bells::hand_in(100500, 100510);
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);
    EXPECT_TRUE(log.contains("merchant bells: Smith's Bell Bearing [1] (flag 11109720) is already handed in"));
    // The watch for ordinary hand-ins must not report this bell as well, since the open has
    // already announced it.
    kt::merchant_bells::vanilla_baseline();
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);

    // An unstocked merchant: the notice says the stock is vanilla, once.
    kt::merchant_bells::hand_in(100525, 100549);
    EXPECT_EQ(kt::merchant_bells::take_next_notice(),
              "Smith's Bell Bearing [2]: stock is vanilla because its merchant region is not in this seed");
    kt::merchant_bells::vanilla_baseline();
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);

    log.clear();
    // Both bells count for the session, the stocked and the unstocked one.
    kt::merchant_bells::reset_session();
    EXPECT_THAT(log.messages(), ElementsAre("merchant bells: 2 bell(s) handed in this session"));
}

// The talk hook hands a bell in while the task thread's baseline runs. The hand-in is held right
// where the race lies, after its flag write has reached the game and before it returns, while the
// task thread runs its baseline: the baseline finds the bell recorded as this hand-in's, and the
// hand-in gives exactly one notice.
struct HeldHandIn {
    // Static members, because the write hook is a plain function pointer and has no object to
    // carry them. They also outlive a test, so the test sets them before it starts its thread.
    static inline std::mutex mutex;
    // Serves both directions: the hook announces that it is held, and the task thread announces
    // that its baseline is done.
    static inline std::condition_variable changed;
    static inline std::uint32_t flag = 0;
    static inline bool held = false;
    static inline bool baseline_done = false;

    static void hold(std::uint32_t written, bool value) {
        // Lets other flags and the clearing of a flag pass, so the baseline's own work cannot end
        // up waiting here.
        if (written != flag || !value) return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // The wait releases the mutex, which the task thread needs to see held and to report its
        // baseline.
        changed.wait(lock, [] { return baseline_done; });
    }
};

TEST_F(MerchantShelves, AHandInHeldAtItsFlagWriteWhileTheBaselineRunsGivesOneNotice) {
    kt::merchant_bells::enable(true);
    // With an empty list the hand-in gives a vanilla-stock notice, the same kind the baseline
    // would give, so a double would show up as two equal lines.
    kt::merchant_bells::report_unstocked({});  // every bell unstocked
    kt::merchant_bells::vanilla_baseline();    // primed: no bell handed in yet
    ASSERT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);

    HeldHandIn::flag = 11109720;  // the smith's bell, shop 100500..100510
    HeldHandIn::held = false;
    HeldHandIn::baseline_done = false;
    std::thread task([] {
        std::unique_lock lock(HeldHandIn::mutex);
        HeldHandIn::changed.wait(lock, [] { return HeldHandIn::held; });
        // The baseline runs without the test's mutex, so the module is not called with a test lock
        // held.
        lock.unlock();
        kt::merchant_bells::vanilla_baseline();
        lock.lock();
        HeldHandIn::baseline_done = true;
        HeldHandIn::changed.notify_all();
    });
    // Set after priming and removed right after the hand-in, so this one call is the write that is
    // held.
    kt::event_flags::test_support::set_write_hook(&HeldHandIn::hold);
    kt::merchant_bells::hand_in(100500, 100510);
    kt::event_flags::test_support::set_write_hook(nullptr);
    bool was_held = false;
    {
        std::lock_guard lock(HeldHandIn::mutex);
        was_held = HeldHandIn::held;
        // If the hook did not fire, the task thread would wait for ever and the join below would
        // hang. The real outcome was saved in was_held just before.
        HeldHandIn::held = true;  // lets the task thread go whatever happened
        HeldHandIn::changed.notify_all();
    }
    task.join();
    ASSERT_TRUE(was_held) << "the hand-in never wrote its flag";

    // One more baseline after the race: a bell that was not recorded as handed in by the open
    // would get its second notice here.
    kt::merchant_bells::vanilla_baseline();
    std::vector<std::string> notices;
    while (auto text = kt::merchant_bells::take_next_notice()) notices.push_back(std::move(*text));
    EXPECT_EQ(notices, std::vector<std::string>{
                           "Smith's Bell Bearing [1]: stock is vanilla because its merchant region is not in this seed"});
}

TEST_F(MerchantShelves, OrdinaryHandInsAfterPrimingGiveOneNoticeAndUnlandedWritesWarn) {
    // Option off: opens do nothing, but the watch still runs.
    kt::merchant_bells::report_unstocked({});
    // Set before the first baseline, so it counts as a prior hand-in and gives no notice.
    flags.set(11109718, true);  // handed in earlier in this save
    log.clear();
    kt::merchant_bells::vanilla_baseline();
    EXPECT_THAT(log.messages(), ElementsAre("merchant bells: vanilla-stock baseline primed with 1 prior hand-in(s)"));
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);
    // The option was not enabled in this test, so the open must leave the flag alone.
    kt::merchant_bells::hand_in(100050, 100074);
    EXPECT_FALSE(flags.get(11109713));
    flags.set(11109713, true);  // the player hands it in the ordinary way
    // The first run notices the new flag and the second must find it already known; together they
    // give one notice.
    kt::merchant_bells::vanilla_baseline();
    kt::merchant_bells::vanilla_baseline();
    EXPECT_EQ(kt::merchant_bells::take_next_notice(),
              "Lantern Peddler's Bell Bearing: stock is vanilla because its merchant region is not in this seed");
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);

    // A flag whose block the host does not hold: the write does not land.
    kt::merchant_bells::enable(true);
    kt::merchant_bells::hand_in(102250, 102289);  // flag 11109790 lies in block 11109: lands
    EXPECT_TRUE(flags.get(11109790));
    log.clear();
    // With the flags gone from the host the next write has nowhere to go, and the hand-in has to
    // warn instead of reporting a delivery.
    flags.unregister();
    kt::merchant_bells::hand_in(102300, 102310);
    EXPECT_TRUE(log.contains("merchant bells: could not set flag 11109791 for Emberveil Chandler's Bell Bearing -- the "
                             "shop is open but the Hollow Sisters will not stock it"));
    flags.register_again();
    // Takes the notice of the hand-in that did land. Nothing may follow it, because the failed one
    // must not promise the player anything.
    kt::merchant_bells::take_next_notice();
    EXPECT_EQ(kt::merchant_bells::take_next_notice(), std::nullopt);
}

}  // namespace merchant_shelves_test
