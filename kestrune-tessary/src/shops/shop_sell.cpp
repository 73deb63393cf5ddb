#include "kestrune_tessary/shops/shop_sell.hpp"

namespace kestrune_tessary::shop_sell {

bool on_bag_add(std::uint32_t /*full_item_id*/) { return false; }

}  // namespace kestrune_tessary::shop_sell
