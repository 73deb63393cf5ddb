#pragma once
// Own-world shop wares that the game sells natively.

#include <cstdint>

namespace kestrune_tessary::shop_sell {

// Whether the add-item path must keep an item out of the bag because it is the bag-add of a ware
// registered for suppression. No ware is ever registered, so the answer is always false.
bool on_bag_add(std::uint32_t full_item_id);

}  // namespace kestrune_tessary::shop_sell
