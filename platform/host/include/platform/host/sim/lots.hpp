#pragma once
// What the simulated game pays from its item lots and shop rows, reading the rows as they stand
// in the parameter tables at that moment (client edits included):
//
//   - a map lot picked up pays every slot that holds an item; an enemy lot dropped pays the slots
//     the drop rolled. Each slot's full item id is composed from its item id and its category
//     (1 goods, 2 weapon, 3 protector, 4 accessory, 5 gem; 0 or id 0: an empty slot), and is
//     added through the hookable add-item slot. Then the lot's acquisition flag
//     (`getItemFlagId`, byte 128) is set, when it has one.
//   - a ware bought from a ShopLineupParam row: equipId (byte 0) of equipType (byte 23: 0 weapon,
//     1 protector, 2 accessory, 3 goods) for value runes (byte 4) each, while sellQuantity (byte
//     20; -1: no limit) copies are left; the price comes off the held runes, the ware goes
//     through the add-item slot.
//
//   sim::pick_up_lot(world, params, flags, sim::LotTable::Map, 1001);
//   sim::buy_ware(world, params, 100200);

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

enum class LotTable : std::uint8_t { Map, Enemy };

// The full item id a lot slot pays; nothing for an empty slot or an unknown category.
std::optional<std::uint32_t> lot_slot_item(std::int32_t item_id, std::int32_t category);

// What a lot paid: the full ids handed to the add-item function, in slot order. Nothing when
// the lot has no row (or its table is not loaded).
struct LotPayout {
    std::vector<std::uint32_t> offered;
    std::int32_t flag = 0;  // the flag that was set (0: none)
};
std::optional<LotPayout> pick_up_lot(SimWorld& world, const ParamRepository& params, EventFlagMan& flags,
                                     LotTable table, std::uint32_t lot);
// An enemy lot that rolled `slots` (1..8).
std::optional<LotPayout> drop_enemy_lot(SimWorld& world, const ParamRepository& params, EventFlagMan& flags,
                                        std::uint32_t lot, const std::vector<std::uint8_t>& slots);

enum class Purchase : std::uint8_t { Bought, NoRow, TooPoor, SoldOut };
// A purchase counter per row lives with the shop for the session.
class SimShop {
public:
    Purchase buy_ware(SimWorld& world, const ParamRepository& params, std::uint32_t row, std::uint32_t quantity = 1);
    std::uint32_t sold(std::uint32_t row) const;

private:
    std::map<std::uint32_t, std::uint32_t> sold_;
};

}  // namespace platform::host::sim
