// The shop passes on the simulated host's ShopLineupParam: stock flags and the stock clamp, the
// capital release re-key, the infinite-stock reroll and the rune prices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/shops/shop_flags.hpp"
#include "kestrune_tessary/shops/shop_prices.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "ks_base/log.hpp"

namespace shop_passes_test {

namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
namespace flags = kestrune_tessary::shop_flags;
namespace stock = kestrune_tessary::shop_stock;
namespace prices = kestrune_tessary::shop_prices;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One table row as the tests spell it. It is filled by position, so the field order gives the bare
// numbers in the load() calls their meaning: {100576, 0, 0, 0, 0, 3} is row 100576 with quantity
// 3, and {100500, 0, 10} is row 100500 at price 10. Reordering the fields would silently change
// those tables.
struct Row {
    std::uint32_t id;
    std::int32_t equip_id = 0;
    std::int32_t value = 0;
    std::uint32_t stock_flag = 0;
    std::uint32_t release_flag = 0;
    std::int16_t quantity = -1;
    std::uint8_t equip_type = 0;
};

// Each test configures a module, loads a table into the simulated host, runs the pass, then checks
// the table's bytes, the captured log lines or both. A pass returns true once it has nothing more
// to do for now, and false when it has to be called again on a later frame.
class ShopPasses : public ::testing::Test {
protected:
    // The modules keep their configuration and latches outside the fixture, so they are cleared
    // before the test as well as after it. A latch left by an earlier test would make a pass
    // return without writing.
    void SetUp() override {
        host.install();
        reset_modules();
    }
    // Undoes what outlives the fixture object: the module state, the environment switch that one
    // test sets, and the installed host, which is detached while the host member still exists.
    void TearDown() override {
        reset_modules();
        ::unsetenv("KS_SHOP_PRICES");
        platform::host::install(nullptr);
    }
    static void reset_modules() {
        flags::test_support::reset();
        stock::test_support::reset();
        prices::test_support::reset();
    }

    // Puts a fresh table in place from the given rows. A second call replaces the first table,
    // which the off-switch test relies on to get its starting price back in each round.
    void load(const std::vector<Row>& rows) {
        std::vector<sim::ParamRow> out;
        for (const auto& r : rows) {
            sim::ShopLineupRow s;
            s.equip_id = r.equip_id;
            s.value = r.value;
            s.event_flag_for_stock = r.stock_flag;
            s.event_flag_for_release = r.release_flag;
            s.sell_quantity = r.quantity;
            s.equip_type = r.equip_type;
            out.push_back(s.row(r.id));
        }
        repo.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(out)));
    }
    // Reads the field from the table's own bytes and looks the row up on each call, so a reload is
    // seen. T has to match the width of the field: the quantity is two bytes at 20 and the equip
    // type one byte at 23, so a wider read would mix in neighbouring bytes.
    template <class T>
    T field(std::uint32_t row, std::size_t offset) const {
        return mem::read<T>(repo.row(sim::holder::ShopLineupParam, row) + offset);
    }
    std::uint32_t stock_flag(std::uint32_t row) const { return field<std::uint32_t>(row, 12); }
    std::uint32_t release_flag(std::uint32_t row) const { return field<std::uint32_t>(row, 16); }
    std::int16_t quantity(std::uint32_t row) const { return field<std::int16_t>(row, 20); }
    std::int32_t price(std::uint32_t row) const { return field<std::int32_t>(row, 4); }

    sim::SimHost host{sim::SimHost::Options{.build = std::nullopt}};
    // Declared after host because it is built from it, and members are constructed in declaration
    // order.
    sim::ParamRepository repo{host};
    ks_base::log::Capture log;
};

// --- stock flags ------------------------------------------------------------------------------

TEST_F(ShopPasses, BeforeAnySeedTheBuiltInRowsAreWrittenEveryFrameWithoutLatching) {
    ASSERT_EQ(flags::builtin_rows().size(), 45u);
    // Row 100576 needs both its flag and its quantity written, while 100585 already holds what the
    // built-in table wants. With the other 43 built-in rows absent, that makes the 45 of the
    // summary line; 100053 is not counted.
    load({{100053}, {100576, 0, 0, 0, 0, 3}, {100585, 0, 0, 150970, 0, 1}});
    EXPECT_FALSE(flags::write_stock_flags({}));
    EXPECT_EQ(stock_flag(100576), 150960u);
    EXPECT_EQ(quantity(100576), 1);
    const auto first = log.messages(Level::Info);
    EXPECT_THAT(first, ElementsAre("shop-flags WRITE: row 100576 eventFlag_forStock 0 -> 150960",
                                   "shop-flags WRITE: row 100576 sellQuantity 3 -> 1 (one-time)",
                                   "shop-flags WRITE: === injected 1/45 rows (1 sellQuantity clamped to 1)          === "
                                   "-- rows: 1 changed, 1 already correct, 43 absent, of 45 row(s) walked"));
    EXPECT_EQ(log.messages(Level::Warn).size(), 43u);
    EXPECT_EQ(log.messages(Level::Warn).front(), "shop-flags WRITE: row 100575 absent; skipped");

    // The first run corrected the one wrong row, so this one finds nothing to write, yet it still
    // returns false: without a seed the pass goes on walking the rows.
    log.clear();
    EXPECT_FALSE(flags::write_stock_flags({}));
    EXPECT_THAT(log.messages(Level::Info).back(), HasSubstr("injected 0/45 rows (0 sellQuantity clamped to 1)"));
}

TEST_F(ShopPasses, ConfiguredRowsAreWrittenClampedScannedAndLatchedUntilTheNextWorldEntry) {
    // Row 100500 needs a new flag and a clamp, 100501 is right already, 100700 can be reached
    // through its flag alone, and 100701 carries a flag that is not a check flag, so its quantity
    // of 5 has to survive.
    load({{100053},
          {100500, 0, 0, 7, 0, -1},
          {100501, 0, 0, 150060, 0, 1},
          {100700, 0, 0, 150060, 0, 5},  // a check flag's row that the seed does not list
          {100701, 0, 0, 999, 0, 5}});
    flags::configure({{100500, 150080}, {100501, 150060}, {100999, 150090}});
    // The repeated 150060 counts once, which is why the scan line below speaks of 2 check flags.
    flags::configure_stock_clamp({150080, 150060, 150060});
    log.clear();

    EXPECT_TRUE(flags::write_stock_flags({}));
    EXPECT_EQ(stock_flag(100500), 150080u);
    EXPECT_EQ(quantity(100500), 1);
    EXPECT_EQ(quantity(100700), 1);
    EXPECT_EQ(quantity(100701), 5);
    // The seed's rows are written first and the scan follows. Row 100500 carries a check flag by
    // then but was already clamped by the write, so the scan reports 100700 alone.
    EXPECT_THAT(log.messages(),
                ElementsAre("shop-flags WRITE: row 100500 eventFlag_forStock 7 -> 150080",
                            "shop-flags WRITE: row 100500 sellQuantity -1 -> 1 (one-time)",
                            "shop-flags WRITE: row 100999 absent; skipped",
                            "shop-flags WRITE: === injected 1/3 rows (1 sellQuantity clamped to 1)          === -- "
                            "rows: 1 changed, 1 already correct, 1 absent, of 3 row(s) walked",
                            "shop-flags STOCK: row 100700 (flag 150060) sellQuantity 5 -> 1",
                            "shop-flags STOCK: === scan clamped 1 check row(s) to sellQuantity=1 (of 2 check flag(s)) ==="));

    // Latched: the host's own edits stand until a world entry re-arms the pass.
    mem::write<std::uint32_t>(repo.row(sim::holder::ShopLineupParam, 100500) + 12, 1);
    log.clear();
    EXPECT_TRUE(flags::write_stock_flags({}));
    EXPECT_THAT(log.messages(), IsEmpty());
    // Re-arming is enough to have the rows walked again with the same configuration: the flag set
    // to 1 above goes back to 150080.
    flags::rearm_write_pass();
    EXPECT_TRUE(flags::write_stock_flags({}));
    EXPECT_EQ(stock_flag(100500), 150080u);
}

TEST_F(ShopPasses, TheWritePassWaitsForTheTableAndEmptySeedPairsWriteNothing) {
    // An empty seed list is not the same as no seed: the built-in rows are not used in its place,
    // so the log further down has no WRITE lines, only those of the stock scan.
    flags::configure({});
    flags::configure_stock_clamp({150080});
    log.clear();
    EXPECT_FALSE(flags::write_stock_flags({}));
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("param-guard: shop-flags stock-flag addr deferred: ShopLineupParam holder 27 has no res-cap "
                            "0 (reported count 0)"));

    load({{100053}, {100500, 0, 0, 150080, 0, 9}});
    log.clear();
    EXPECT_TRUE(flags::write_stock_flags({}));
    EXPECT_THAT(log.messages(), ElementsAre("shop-flags STOCK: row 100500 (flag 150080) sellQuantity 9 -> 1",
                                            "shop-flags STOCK: === scan clamped 1 check row(s) to sellQuantity=1 (of 1 "
                                            "check flag(s)) ==="));
}

TEST_F(ShopPasses, ASeedWithoutCheckFlagsKeepsTheWritePassUnlatched) {
    load({{100053}, {100500}});
    flags::configure({{100500, 150080}});
    flags::configure_stock_clamp({});
    // The rows are written all the same; only the latch is withheld, so both calls return false
    // although the second finds the flag in place.
    EXPECT_FALSE(flags::write_stock_flags({}));
    EXPECT_FALSE(flags::write_stock_flags({}));
    EXPECT_EQ(stock_flag(100500), 150080u);
}

TEST_F(ShopPasses, AShopRowFlagInTheClientBandIsDroppedAtConfigure) {
    flags::configure({{100500, 75010}, {100501, 150060}});
    // The offending pair is removed and the rest of the list kept. The info line counts what is
    // left, 1 row of the 2 given.
    EXPECT_EQ(flags::test_support::last_configure(), (std::vector<flags::RowFlag>{{100501, 150060}}));
    ASSERT_EQ(log.messages(Level::Warn).size(), 1u);
    EXPECT_THAT(log.messages(Level::Warn)[0], HasSubstr("shopRowFlags"));
    EXPECT_THAT(log.messages(Level::Warn)[0], HasSubstr("75010"));
    EXPECT_THAT(log.messages(Level::Info), ElementsAre("shop-flags: configured 1 row(s) from slot_data shopRowFlags"));
}

TEST_F(ShopPasses, TheReleaseReKeyMovesExpectedRowsAndLeavesTheRestAlone) {
    EXPECT_TRUE(flags::rekey_capital_release());  // nothing configured: latched at once

    // The first row is absent: it counts absent like any other and the rest are re-keyed.
    flags::configure_capital_release({{101000, 1, 2}, {101001, 10, 20}, {101002, 30, 40}, {101003, 50, 60}});
    // Each triple above is row, expected flag, new flag. Row 101001 holds the expected 10 and
    // moves to 20, 101002 already holds its new 40, and 101003 holds 55, neither 50 nor 60, so it
    // is not touched.
    load({{101001, 0, 0, 0, 10}, {101002, 0, 0, 0, 40}, {101003, 0, 0, 0, 55}});
    log.clear();
    EXPECT_TRUE(flags::rekey_capital_release());
    EXPECT_EQ(release_flag(101001), 20u);
    EXPECT_EQ(release_flag(101003), 55u);
    // The mismatched row is in none of the three counts: 1 changed, 1 correct and 1 absent add up
    // to 3 of the 4 rows walked.
    EXPECT_THAT(log.messages(),
                ElementsAre("capital release re-key: row 101000 absent from ShopLineupParam; skipped",
                            "capital release re-key: row 101001 eventFlag_forRelease 10 -> 20 (readback 20)",
                            "capital release re-key: row 101003 live eventFlag_forRelease = 55, expected 50 -- LEFT ALONE",
                            "capital release re-key: === 1/4 row(s) re-keyed === -- rows: 1 changed, 1 already correct, "
                            "1 absent, of 4 row(s) walked"));
    log.clear();
    EXPECT_TRUE(flags::rekey_capital_release());
    EXPECT_THAT(log.messages(), IsEmpty());

    // Configuring the rows clears the latch; an unloaded table defers without latching.
    repo.drop(sim::holder::ShopLineupParam);
    flags::configure_capital_release({{101001, 10, 20}});
    EXPECT_FALSE(flags::rekey_capital_release());
    load({{101001, 0, 0, 0, 20}});
    log.clear();
    EXPECT_TRUE(flags::rekey_capital_release());
    EXPECT_THAT(log.messages(), ElementsAre("capital release re-key: === 0/1 row(s) re-keyed === -- rows: 0 changed, 1 "
                                            "already correct, 0 absent, of 1 row(s) walked"));
}

// --- stock reroll ------------------------------------------------------------------------------

TEST_F(ShopPasses, TheRerollRewritesRowsClearsStaleFlagsAndCountsAbsentOnes) {
    EXPECT_TRUE(stock::apply_reroll());  // never configured: done, nothing latched
    stock::configure({{100500, {2919, 3, 400}}, {100501, {2920, 3, 500}}, {100999, {1, 3, 1}}});
    // Row 100500 differs in goods, type and price. Row 100501 already matches its entry, so just
    // its stock flag is stale: two flags are cleared but one slot counts as rerolled.
    load({{100500, 100, 50, 150080, 0, 1, 0}, {100501, 2920, 500, 150090, 0, -1, 3}});
    log.clear();
    EXPECT_TRUE(stock::apply_reroll());
    EXPECT_EQ(field<std::int32_t>(100500, 0), 2919);
    EXPECT_EQ(field<std::uint8_t>(100500, 23), 3);
    EXPECT_EQ(price(100500), 400);
    EXPECT_EQ(stock_flag(100500), 0u);
    EXPECT_EQ(stock_flag(100501), 0u);
    auto lines = log.messages(Level::Info);
    // Both flag lines come before the goods line, so sorting the first two is enough and the order
    // of the rest is still checked.
    std::sort(lines.begin(), lines.begin() + 2);  // the table's order is not significant
    EXPECT_THAT(lines, ElementsAre("shop-stock: row 100500 stock flag 150080 -> 0",
                                   "shop-stock: row 100501 stock flag 150090 -> 0",
                                   "shop-stock: row 100500 -> goods 2919 @400", "shop-stock: cleared 2 stale stock flag(s)",
                                   "shop-stock: 1 configured row(s) absent from ShopLineupParam (DLC rows on a non-DLC "
                                   "install?)",
                                   "shop-stock: rerolled 1 infinite-stock slot(s) to consumables (priced from the item)"));

    // Latched until a world entry; then only what drifted is written again.
    mem::write<std::uint32_t>(repo.row(sim::holder::ShopLineupParam, 100501) + 12, 7);
    EXPECT_TRUE(stock::apply_reroll());
    EXPECT_EQ(stock_flag(100501), 7u);
    stock::rearm();
    log.clear();
    // Row 100501 gets its flag of 7 cleared, but its goods and price still match, so the closing
    // line counts 0 rerolled slots.
    EXPECT_TRUE(stock::apply_reroll());
    EXPECT_EQ(stock_flag(100501), 0u);
    EXPECT_THAT(log.messages(Level::Info).back(),
                "shop-stock: rerolled 0 infinite-stock slot(s) to consumables (priced from the item)");
}

TEST_F(ShopPasses, TheRerollWaitsForTheTableAndAnEmptyTableLatchesQuietly) {
    stock::configure({{100500, {2919, 3, 400}}});
    log.clear();
    EXPECT_FALSE(stock::apply_reroll());
    EXPECT_THAT(log.messages(Level::Warn), ElementsAre(HasSubstr("param-guard: shop-stock reroll deferred")));
    // There is still no table here, so the empty map has to be recognised before the table is
    // looked for; otherwise this call would be deferred like the one above.
    stock::configure({});
    log.clear();
    EXPECT_TRUE(stock::apply_reroll());
    EXPECT_THAT(log.messages(), IsEmpty());
}

// --- rune prices -------------------------------------------------------------------------------

TEST_F(ShopPasses, PricesAreWrittenReadBackAndReportedWithTheAbsentRows) {
    load({{100500, 0, 10}, {100501, 0, 700}});
    prices::configure({{100500, 1200}, {100501, 700}, {100999, 5}});
    log.clear();
    // Row 100500 goes from 10 to 1200, 100501 already costs 700 and 100999 does not exist. The
    // missing row shows up twice, in the count of the write line and as a read-back mismatch, but
    // the pass still finishes.
    EXPECT_TRUE(prices::apply());
    EXPECT_EQ(price(100500), 1200);
    EXPECT_THAT(log.messages(Level::Info),
                ElementsAre("shop-prices: rolled rune price written to 1 row(s) (1 configured row(s) had no live "
                            "ShopLineupParam entry)"));
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("shop-prices: READ-BACK MISMATCH on 1 of 3 configured row(s). First 10: row 100999: no "
                            "live row at read-back"));

    // A second run after a world entry writes nothing while the prices hold.
    prices::rearm();
    prices::configure({{100500, 1200}, {100501, 700}});
    log.clear();
    EXPECT_TRUE(prices::apply());
    EXPECT_THAT(log.messages(), ElementsAre("shop-prices: rolled rune price written to 0 row(s) (0 configured row(s) "
                                            "had no live ShopLineupParam entry)",
                                            "shop-prices: read-back OK -- 2 row(s) hold the rolled price"));
}

TEST_F(ShopPasses, APriceAboveTheSignedRangeIsWrittenAsTheLargestItCanHold) {
    load({{100500, 0, 10}});
    // This is 2^31, one more than a signed 32-bit price can hold. The warning comes at configure;
    // the read-back then compares with the limited value, so it reports OK.
    prices::configure({{100500, 2147483648u}});
    EXPECT_THAT(log.messages(Level::Warn), ElementsAre(HasSubstr("row 100500 rolled price 2147483648")));
    log.clear();
    EXPECT_TRUE(prices::apply());
    EXPECT_EQ(price(100500), 2147483647);
    EXPECT_THAT(log.messages(Level::Info).back(), "shop-prices: read-back OK -- 1 row(s) hold the rolled price");
}

TEST_F(ShopPasses, ThePricePassWaitsForTheTableAndAnEmptyMapLatchesAtOnce) {
    EXPECT_TRUE(prices::apply());  // never configured
    prices::configure({{100500, 9}});
    log.clear();
    EXPECT_FALSE(prices::apply());
    EXPECT_THAT(log.messages(Level::Warn), ElementsAre(HasSubstr("param-guard: shop-prices run deferred")));
    // Replacing the map with an empty one ends the wait: the next call returns true without a
    // table and without a line.
    prices::configure({});
    EXPECT_THAT(log.messages(Level::Info).back(), "shop-prices: configured 0 rolled rune price(s)");
    log.clear();
    EXPECT_TRUE(prices::apply());
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(ShopPasses, TheOffSwitchTakesZeroFalseAndOffInAnyCase) {
    struct Case {
        const char* value;
        bool off;
    };
    // The value has to match as a whole, so "offf" leaves the prices on, as do "no" and the empty
    // string.
    for (const Case c : {Case{"OFF", true}, Case{"False", true}, Case{"0", true}, Case{"no", false}, Case{"", false},
                         Case{"offf", false}}) {
        SCOPED_TRACE(c.value);
        load({{100500, 0, 10}});
        ::setenv("KS_SHOP_PRICES", c.value, 1);
        // Configuring also clears the latch of the round before; without that, the rounds that
        // expect 99 would find the pass already done.
        prices::configure({{100500, 99}});
        // Drops the lines of configure, so the DISABLED warning counted below is known to come
        // from apply().
        log.clear();
        EXPECT_TRUE(prices::apply());
        EXPECT_EQ(price(100500), c.off ? 10 : 99);
        EXPECT_EQ(log.messages(Level::Warn).size(), c.off ? 1u : 0u);
        if (c.off) {
            EXPECT_THAT(log.messages(Level::Warn)[0], HasSubstr("shop-prices: DISABLED by KS_SHOP_PRICES"));
        }
    }
}

}  // namespace shop_passes_test
