// The simulated merchants: a ware bought through the host's add-item function, the release and
// stock rules of a ShopLineupParam row, and the stock flag the last purchase raises.

#include "platform/host/sim/shop.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace sim_shop_test {

namespace sim = platform::host::sim;
using Purchase = sim::SimShop::Purchase;

// The shop comes last because it is built from the world, the params and the flags, which in turn
// need the host. Flag block 1 covers 1000 to 1999, and so every stock and release flag used here.
class SimShopTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_.install();
        world_.load_character();
        std::vector<sim::ParamRow> rows;
        // Arguments are the row id, ware, equip type, quantity, stock flag and release flag; a
        // flag of 0 means the row has none.
        auto row = [&](std::uint32_t id, std::int32_t goods, std::uint8_t type, std::int16_t quantity,
                       std::uint32_t stock, std::uint32_t release) {
            sim::ShopLineupRow r;
            r.equip_id = goods;
            r.equip_type = type;
            r.sell_quantity = quantity;
            r.event_flag_for_stock = stock;
            r.event_flag_for_release = release;
            rows.push_back(r.row(id));
        };
        row(100500, 8000, 3, 2, 1040, 0);   // two whetstones; the second raises 1040
        row(100501, 100, 3, -1, 0, 0);      // without limit
        row(100502, 2000, 2, 1, 0, 1041);   // a talisman released by 1041
        row(100503, 300, 3, 5, 1042, 0);    // its stock flag already raised
        params_.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
        flags_.set(1042, true);
    }
    sim::SimHost host_;
    sim::SimWorld world_{host_};
    sim::ParamRepository params_{host_};
    sim::EventFlagMan flags_{host_, {{1}}};
    sim::SimShop shop_{world_, params_, flags_};
};

TEST_F(SimShopTest, TheLastStockRaisesTheStockFlagAndThenTheRowIsSoldOut) {
    EXPECT_EQ(shop_.buy_ware(100500), Purchase::Bought);
    // One of the two is left, so the flag stays clear until the second purchase.
    EXPECT_FALSE(flags_.get(1040));
    EXPECT_EQ(shop_.buy_ware(100500), Purchase::Bought);
    EXPECT_TRUE(flags_.get(1040));
    EXPECT_EQ(shop_.buy_ware(100500), Purchase::SoldOut);
    // Equip type 3 puts 0x40000000 on the ware's id, so 8000 is held as 0x40001F40; type 2 puts
    // 0x20000000 on it.
    EXPECT_EQ(world_.inventory().held(0x40000000u | 8000u), 2u);
    EXPECT_EQ(shop_.bought(100500), 2u);
}

TEST_F(SimShopTest, RowsWithoutLimitUnreleasedFlaggedOrMissingRows) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(shop_.buy_ware(100501), Purchase::Bought);
    EXPECT_EQ(shop_.buy_ware(100502), Purchase::Unreleased);
    // The release flag is checked at each purchase, so the row refused a moment ago now sells.
    flags_.set(1041, true);
    EXPECT_EQ(shop_.buy_ware(100502), Purchase::Bought);
    EXPECT_EQ(world_.inventory().held(0x20000000u | 2000u), 1u);
    // None of its five was bought, yet the raised stock flag alone makes the row sold out.
    EXPECT_EQ(shop_.buy_ware(100503), Purchase::SoldOut);
    EXPECT_EQ(shop_.buy_ware(100999), Purchase::NoRow);
    // The two refusals since the talisman gave out no item, so it is still the last one recorded.
    EXPECT_EQ(world_.last_record_id(), 0x20000000u | 2000u);
}

TEST_F(SimShopTest, ARowThatIgnoresWritesIsPutBackAtTheFrameEndAndSellsItsOwnWare) {
    params_.ignore_writes(sim::holder::ShopLineupParam, 100501);
    const std::uintptr_t kept = params_.row(sim::holder::ShopLineupParam, 100501);
    const std::uintptr_t other = params_.row(sim::holder::ShopLineupParam, 100500);
    std::int32_t id = 4000;
    // The ware's id is the first field of the row, so writing four bytes at its start changes what
    // it sells.
    std::memcpy(reinterpret_cast<void*>(kept), &id, sizeof id);
    std::memcpy(reinterpret_cast<void*>(other), &id, sizeof id);
    host_.advance_frames(1);
    std::int32_t read = 0;
    std::memcpy(&read, reinterpret_cast<const void*>(kept), sizeof read);
    EXPECT_EQ(read, 100);
    std::memcpy(&read, reinterpret_cast<const void*>(other), sizeof read);
    // The other row was written the same way but not marked, so its new ware outlasts the frame;
    // only the marked row is restored.
    EXPECT_EQ(read, 4000);
    EXPECT_EQ(shop_.buy_ware(100501), Purchase::Bought);
    EXPECT_EQ(world_.inventory().held(0x40000000u | 100u), 1u);
}

}  // namespace sim_shop_test
