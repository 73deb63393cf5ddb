#pragma once
// Own-world shop wares that the game sells natively.

#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kestrune_tessary::shop_sell {

// Whether the add-item path must keep an item out of the bag because it is the bag-add of a ware
// registered for suppression. No ware is ever registered, so the answer is always false.
bool on_bag_add(std::uint32_t full_item_id);

// The seed's location -> check flag map and the event flags the client sets itself (key items,
// start grants): a ware whose stock flag the client's own grant sets is not a sale. Until the
// selling pass lands this keeps the last value handed to it and does nothing else.
void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags,
               std::unordered_set<std::uint32_t> exempt_flags);

namespace test_support {
std::optional<std::tuple<std::unordered_map<std::int64_t, std::uint32_t>, std::unordered_set<std::uint32_t>>>
last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_sell
