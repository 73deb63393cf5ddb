#pragma once
// Own-world shop wares that the game sells natively. A shop check slot whose reward is this
// player's own sellable item is rewritten to sell that item: the purchase puts the real item in
// the bag and still raises the stock flag that reports the check; the server's echo of that
// check is then skipped while the row still sells the reward. Rows whose stock flag the client
// itself may set are exempt. The rows this pass owns are published for the shop repoint.
//
// Task thread (configure, the pass, the echo-skip check); `on_bag_add` on any thread.
//
// Log target: "kestrune_tessary::shop_sell".

#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks_logic/shops/shop_sell.hpp"

namespace kestrune_tessary::shop_sell {

using ks_logic::shop_sell::ShopTraceFilter;

struct EchoSkipEntry {
    std::uint32_t stock_flag = 0;
    std::uint32_t row = 0;
    std::int32_t equip_id = 0;
    std::uint8_t equip_type = 0;
    friend bool operator==(const EchoSkipEntry&, const EchoSkipEntry&) = default;
};

// Whether the add-item path must keep an item out of the bag because it is the bag-add of a ware
// registered for suppression. No ware is ever registered, so the answer is always false.
bool on_bag_add(std::uint32_t full_item_id);

// The seed's location -> check flag map and the event flags the client sets itself (key items,
// start grants): a ware whose stock flag the client's own grant sets is not a sale.
void configure(std::unordered_map<std::int64_t, std::uint32_t> location_flags,
               std::unordered_set<std::uint32_t> exempt_flags);

// The pass: true once it has completed (now or before), false while it waits.
bool tick();
// Cleared at each world entry, so the pass runs again after every load.
void clear_done_latch();
bool done();
// Seed change: nothing configured, owned or skipped until the next seed configures its own.
void reset_for_seed();

// True when the grant of this own-world location's echo must be skipped: the slot sold the
// reward itself.
bool echo_skip_check(std::int64_t location);

// The equipType that sells a full item id, by its category.
std::optional<std::uint8_t> equip_type_of(std::uint32_t full_item_id);

// From "KS_SHOP_TRACE", built anew at each pass.
ShopTraceFilter trace_filter();

// The configured check flags that no live row carries.
std::vector<std::uint32_t> collect_flag_ids(const std::unordered_map<std::uint32_t, std::int64_t>& flag_map,
                                            const std::unordered_set<std::uint32_t>& matched);

// Whether the last pass owns a row (rewrote it or found it selling its reward).
bool owns_row(std::uint32_t row);

namespace test_support {
// The location flags and exempt flags the module holds; nothing while they were not configured.
std::optional<std::tuple<std::unordered_map<std::int64_t, std::uint32_t>, std::unordered_set<std::uint32_t>>>
configuration();
std::optional<std::unordered_map<std::int64_t, EchoSkipEntry>> echo_skip_table();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_sell
