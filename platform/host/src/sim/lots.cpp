/*
 * Pays out item lots and sells shop wares, driven by rows of the parameter tables. Both lot
 * functions go through pay, which reads the row, turns its slots into full item ids, hands them to
 * the world and sets the row's event flag. SimShop checks a purchase against stock and runes
 * before it changes anything, and remembers how many of each row were sold.
 */
#include "platform/host/sim/lots.hpp"

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

std::optional<LotPayout> pay(SimWorld& world, const ParamRepository& params, EventFlagMan& flags, LotTable table,
                             std::uint32_t lot, const std::vector<std::uint8_t>& slots) {
    const std::uint32_t holder = table == LotTable::Map ? holder::ItemLotParam_map : holder::ItemLotParam_enemy;
    const std::uintptr_t row = params.row(holder, lot);
    // A missing row gives no payout at all, unlike a row with empty slots, which gives a payout
    // with nothing offered.
    if (row == 0) return std::nullopt;
    LotPayout out;
    for (const std::uint8_t s : slots) {
        // Slots count from 1, and ids and categories are two arrays of eight 4-byte values: slot 3
        // has its id at offset 8 and its category at 40. Numbers outside 1 to 8 are skipped.
        if (s < 1 || s > 8) continue;
        const auto id = memory::read<std::int32_t>(row + 4u * (s - 1u));
        const auto category = memory::read<std::int32_t>(row + 32u + 4u * (s - 1u));
        if (const auto full = lot_slot_item(id, category)) {
            out.offered.push_back(*full);
            world.pick_up(*full, 1);
        }
    }
    out.flag = memory::read<std::int32_t>(row + 128);
    // Set even when no slot yielded an item; zero or a negative number means the row has no flag.
    if (out.flag > 0) flags.set(static_cast<std::uint32_t>(out.flag), true);
    return out;
}

}  // namespace

// Puts the category into the top bits of the id: item 100 in category 1 becomes 0x40000064, and in
// category 2 it stays 100. An id of zero or less, or an unlisted category, counts as an empty
// slot.
std::optional<std::uint32_t> lot_slot_item(std::int32_t item_id, std::int32_t category) {
    if (item_id <= 0) return std::nullopt;
    const auto id = static_cast<std::uint32_t>(item_id);
    switch (category) {
        case 1:
            return 0x40000000u | id;
        case 2:
            return id;
        case 3:
            return 0x10000000u | id;
        case 4:
            return 0x20000000u | id;
        case 5:
            return 0x80000000u | id;
        default:
            return std::nullopt;
    }
}

std::optional<LotPayout> pick_up_lot(SimWorld& world, const ParamRepository& params, EventFlagMan& flags,
                                     LotTable table, std::uint32_t lot) {
    return pay(world, params, flags, table, lot, {1, 2, 3, 4, 5, 6, 7, 8});
}

std::optional<LotPayout> drop_enemy_lot(SimWorld& world, const ParamRepository& params, EventFlagMan& flags,
                                        std::uint32_t lot, const std::vector<std::uint8_t>& slots) {
    return pay(world, params, flags, LotTable::Enemy, lot, slots);
}

Purchase SimShop::buy_ware(SimWorld& world, const ParamRepository& params, std::uint32_t row_id,
                           std::uint32_t quantity) {
    const std::uintptr_t row = params.row(holder::ShopLineupParam, row_id);
    if (row == 0) return Purchase::NoRow;
    const auto equip = memory::read<std::int32_t>(row + 0);
    const auto price = memory::read<std::int32_t>(row + 4);
    const auto limit = memory::read<std::int16_t>(row + 20);
    const auto type = memory::read<std::uint8_t>(row + 23);
    // A negative limit means unlimited stock. With a limit of 5 and 3 sold, buying 2 more reaches
    // 5 and passes, while buying 3 gives 6 and is sold out.
    if (limit >= 0 && sold(row_id) + quantity > static_cast<std::uint32_t>(limit)) return Purchase::SoldOut;
    // Multiplied in 64 bits, since 2000000 runes times 3000 pieces is already past the 32-bit
    // range. A negative price counts as free.
    const std::uint64_t cost = static_cast<std::uint64_t>(price < 0 ? 0 : price) * quantity;
    if (cost > world.runes()) return Purchase::TooPoor;
    // Indexed by the shop's own type numbers, which differ from lot categories: goods are type 3
    // here but category 1 in lot_slot_item. The range check below must stay ahead of the lookup.
    constexpr std::uint32_t kCategories[] = {0, 0x10000000u, 0x20000000u, 0x40000000u};
    if (type > 3 || equip <= 0) return Purchase::NoRow;
    // The earlier comparison guarantees that cost is no more than the runes held, so the
    // subtraction can't go below zero.
    world.set_runes(world.runes() - static_cast<std::uint32_t>(cost));
    sold_[row_id] += quantity;
    world.buy(kCategories[type] | static_cast<std::uint32_t>(equip), quantity);
    return Purchase::Bought;
}

// A row that was never sold counts as 0, and asking doesn't add an entry for it.
std::uint32_t SimShop::sold(std::uint32_t row) const {
    auto it = sold_.find(row);
    return it == sold_.end() ? 0 : it->second;
}

}  // namespace platform::host::sim
