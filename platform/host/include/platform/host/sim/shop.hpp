#pragma once
// The simulated merchants: buying one ware of a `ShopLineupParam` row as the game's buy menu
// does. A row whose release flag is set and not yet raised is not on sale; a row whose stock
// flag is raised, or whose limited stock is spent, is sold out. A bought ware goes to the player
// through the host's add-item function; the purchase of the last stock raises the row's stock
// flag.
//
//   sim::SimShop shop(world, params, flags);
//   shop.buy_ware(100500);

#include <cstdint>
#include <map>

#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

class SimShop {
public:
    enum class Purchase : std::uint8_t { Bought, SoldOut, Unreleased, NoRow };

    SimShop(SimWorld& world, ParamRepository& params, EventFlagMan& flags);

    Purchase buy_ware(std::uint32_t row);
    // Wares of the row bought so far.
    std::uint32_t bought(std::uint32_t row) const;
    // The full item id a row's ware is added as (its equip type's category over its equip id).
    static std::uint32_t ware_item_id(std::int32_t equip_id, std::uint8_t equip_type);

private:
    SimWorld& world_;
    ParamRepository& params_;
    EventFlagMan& flags_;
    std::map<std::uint32_t, std::uint32_t> bought_;
};

}  // namespace platform::host::sim
