#pragma once
// The flower icon of the check slots in the buy menu: the goods row a check slot shows takes the
// icon of goods row 2040 (which the installed icon override turns into the flower). Goods rows of
// real goods the seed can grant are left alone (a goods row is shared by every copy of its item),
// and so are the slots the shop-sell pass makes sell their own-world reward; region-lock items
// are flowered all the same.
//
// Task thread only. Log target: "kestrune_tessary::shop_icon".

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrune_tessary::shop_icon {

void configure_protected_rows(std::unordered_set<std::uint32_t> rows);
void configure_region_locks(std::unordered_set<std::string> names);
// (location, full item id of the ware the slot shows).
void configure(std::vector<std::pair<std::int64_t, std::uint32_t>> pairs);

// The pass: true once it has completed (now or before), false while it waits.
bool tick();
// Cleared at each world entry.
void clear_done_latch();
// A new seed: no shop slots, protected rows or region-lock names until the seed configures them.
void reset_for_seed();

namespace test_support {
// The shop slots the module holds; nothing while none were configured.
std::optional<std::vector<std::pair<std::int64_t, std::uint32_t>>> configured_slots();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_icon
