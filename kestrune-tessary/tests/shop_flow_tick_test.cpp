// The shop passes in the whole core tick: a seed's shop rows, stock, prices and the capital's
// release rows written while the player is in the world, deferred while the host's table is not
// loaded, written again after a world entry; a check ware bought in the simulated shop is
// reported once.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

#include "kestrune_tessary/checks/death_award_sweep.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/shops/shop_flags.hpp"
#include "kestrune_tessary/shops/shop_prices.hpp"
#include "kestrune_tessary/shops/shop_stock.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/shop.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"

namespace shop_flow_tick_test {

namespace kc = kestrune_tessary::core;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
using session_test::Harness;

// The flag room, with shop rows for 9101 (flag 1040), a rerolled row and a rolled price.
fixture::RoomSpec shop_room() {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "flags.json");
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    // A reference into the room, so the keys set below change the slot data that is moved out at
    // the end.
    auto& slot = room->players.at(0).slot_data.as_object();
    slot["shopRowFlags"] = boost::json::parse(R"({"100500": 1040})");
    // The first number, 2919, is what the tests expect in the row's item id field after the
    // reroll.
    slot["shopInfiniteStock"] = boost::json::parse(R"({"100510": [2919, 3, 400]})");
    slot["shopRunePrices"] = boost::json::parse(R"({"100500": 1500})");
    return std::move(*room);
}

// Joins a simulated game to a session on the test server. SetUp leaves the shop table unloaded and
// the session unstarted, because each test picks the order of those two.
class ShopFlowTick : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        host.install();
        world.load_character();
        h.start_server(shop_room());
    }
    void TearDown() override {
        // The session goes first, so none is alive when the process-wide state it used is reset.
        core.reset();
        reset();
    }
    // These passes keep their progress outside the session object, so a finished pass from one
    // test would otherwise count as done in the next. It runs on both sides of each test.
    static void reset() {
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::reconcile_io::reset_resume_verdict();
        kestrune_tessary::death_award_sweep::reset_for_tests();
        kc::flag_poll_lookups() = kc::FlagPollLookups{};
        kestrune_tessary::shop_flags::test_support::reset();
        kestrune_tessary::shop_stock::test_support::reset();
        kestrune_tessary::shop_prices::test_support::reset();
    }
    void load_vanilla_shop() {
        std::vector<sim::ParamRow> rows;
        sim::ShopLineupRow probe;
        rows.push_back(probe.row(100053));
        sim::ShopLineupRow check;  // a whetstone for 200 runes, without limit
        check.equip_id = 8000;
        check.equip_type = 3;
        check.value = 200;
        rows.push_back(check.row(100500));
        sim::ShopLineupRow infinite;
        infinite.equip_id = 100;
        infinite.equip_type = 3;
        infinite.value = 50;
        // A nonzero flag to begin with, so that the 0 expected after the reroll shows the field
        // was cleared.
        infinite.event_flag_for_stock = 1049;
        rows.push_back(infinite.row(100510));
        params.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
    }
    // Looks the row up on each call, so it still reads the current table after a drop and reload.
    // T must match the field's width. The offsets used are 0 for the item id, 4 for the price, 12
    // for the stock flag and 20 for the quantity.
    template <class T>
    T field(std::uint32_t row, std::size_t offset) const {
        return mem::read<T>(params.row(sim::holder::ShopLineupParam, row) + offset);
    }
    void start() {
        core = h.core(h.config());
        ASSERT_TRUE(core);
        // Set before connecting, so that the session's save files go to the scratch folder from
        // the first tick.
        core->save.save_directory = h.dir.path();
        ASSERT_TRUE(Harness::connect(*core));
    }
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) session_test::tick_through_application(*core);
    }

    // Declaration order matters: the host comes before the parts built on it, and the shop after
    // the world, params and flags it takes. The core follows the harness, so it is destroyed
    // before the server and clock it uses.
    sim::SimHost host;
    sim::SimWorld world{host};
    sim::EventFlagMan flags{host, {{1}, {3}, {7}, {20010}, {2050480}}};
    sim::ParamRepository params{host};
    sim::SimGameMan game_man{host};
    sim::SimShop shop{world, params, flags};
    Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

TEST_F(ShopFlowTick, ThePassesWaitForTheTableLatchAndWriteAgainAfterAWorldEntry) {
    start();
    // The slot data is applied by now but there are no rows to write, so the passes must log a
    // deferral and remain pending.
    tick(3);
    EXPECT_TRUE(log.contains("param-guard: shop-flags stock-flag addr deferred"));
    EXPECT_TRUE(log.contains("param-guard: shop-prices run deferred"));
    EXPECT_EQ(log.count("shop-flags WRITE: ==="), 0u);

    load_vanilla_shop();
    tick(2);
    // Row 100500 gains flag 1040 and a quantity of 1, and its price goes from 200 to 1500. Row
    // 100510 changes item 100 to 2919 and loses flag 1049.
    EXPECT_EQ(field<std::uint32_t>(100500, 12), 1040u);
    EXPECT_EQ(field<std::int16_t>(100500, 20), 1);
    EXPECT_EQ(field<std::int32_t>(100500, 4), 1500);
    EXPECT_EQ(field<std::int32_t>(100510, 0), 2919);
    EXPECT_EQ(field<std::uint32_t>(100510, 12), 0u);
    EXPECT_EQ(log.count("shop-flags WRITE: === injected 1/1 rows (1 sellQuantity clamped to 1)"), 1u);
    EXPECT_EQ(log.count("shop-prices: read-back OK -- 1 row(s) hold the rolled price"), 1u);
    EXPECT_EQ(log.count("shop-stock: rerolled 1 infinite-stock slot(s)"), 1u);

    // The world loads again with the game's own rows: each pass writes once more.
    world.leave_world();
    params.drop(sim::holder::ShopLineupParam);
    // Ticks with neither world nor table let the core see the gap before the next entry.
    tick(2);
    world.load_character();
    load_vanilla_shop();
    tick(3);
    // The reload put the price back to 200 and the item back to 100, so these values can only come
    // from a second write.
    EXPECT_EQ(field<std::uint32_t>(100500, 12), 1040u);
    EXPECT_EQ(field<std::int32_t>(100500, 4), 1500);
    EXPECT_EQ(field<std::int32_t>(100510, 0), 2919);
    // The log still holds the first round, so a total of two means one more write, not one per
    // tick.
    EXPECT_EQ(log.count("shop-flags WRITE: === injected 1/1 rows (1 sellQuantity clamped to 1)"), 2u);
    EXPECT_EQ(log.count("shop-prices: read-back OK"), 2u);
    EXPECT_EQ(log.count("shop-stock: rerolled 1 infinite-stock slot(s)"), 2u);
}

TEST_F(ShopFlowTick, ABoughtCheckWareIsReportedOnce) {
    load_vanilla_shop();
    start();
    tick(20);
    // Fatal on purpose: without flag 1040 on the row, the purchase below would have nothing to
    // report.
    ASSERT_EQ(field<std::uint32_t>(100500, 12), 1040u);
    // Enough for the rolled price of 1500 with plenty left, so the second purchase is refused for
    // stock and not for money.
    world.set_runes(5000);
    EXPECT_EQ(shop.buy_ware(100500), sim::SimShop::Purchase::Bought);
    EXPECT_TRUE(flags.get(1040));
    EXPECT_EQ(shop.buy_ware(100500), sim::SimShop::Purchase::SoldOut);
    tick(45);
    // The report crosses a real loopback connection, so the server is waited for rather than
    // checked straight after the ticks.
    ASSERT_TRUE(h.server->wait_until([&] { return h.checked_on_server().contains(9101); }));
    // The flag stays set, so these extra ticks give a repeated report the chance to appear. The
    // full list is compared next, and a resend would add a second entry.
    tick(30);
    EXPECT_EQ(session_test::location_checks(*h.server), (std::vector<std::vector<std::int64_t>>{{9101}}));
}

}  // namespace shop_flow_tick_test
