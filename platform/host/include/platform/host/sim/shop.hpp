#pragma once
// The simulated merchants: buying wares of a `ShopLineupParam` row as the game's buy menu does,
// reading the row as it stands in the table at that moment (client edits included). The row
// sells equipId (byte 0) of equipType (byte 23: 0 weapon, 1 protector, 2 accessory, 3 goods,
// 4 gem) for value runes (byte 4) each. A row whose release flag (byte 16) is set and not yet
// raised is not on sale; a row whose stock flag (byte 12) is raised, or whose sellQuantity (byte
// 20; -1: no limit) copies are spent, is sold out. The price comes off the held runes, the ware
// goes to the player through the host's add-item function, and the purchase of the last stock
// raises the row's stock flag.
//
//   sim::SimShop shop(world, params, flags);
//   shop.buy_ware(100500);

#include <cstdint>
#include <map>
#include <optional>

#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

enum class Purchase : std::uint8_t { Bought, NoRow, TooPoor, SoldOut, Unreleased };

// The purchase counter per row lives with the shop for the session.
class SimShop {
public:
    using Purchase = sim::Purchase;

    SimShop(SimWorld& world, const ParamRepository& params, EventFlagMan& flags);

    // `quantity` copies at once (all or none).
    Purchase buy_ware(std::uint32_t row, std::uint32_t quantity = 1);
    // Wares of the row bought so far.
    std::uint32_t bought(std::uint32_t row) const;
    // The full item id a row's ware is added as (its equip type's category over its equip id);
    // nothing for an equip type the buy menu does not sell.
    static std::optional<std::uint32_t> ware_item_id(std::int32_t equip_id, std::uint8_t equip_type);

private:
    SimWorld& world_;
    const ParamRepository& params_;
    EventFlagMan& flags_;
    std::map<std::uint32_t, std::uint32_t> bought_;
};

}  // namespace platform::host::sim
