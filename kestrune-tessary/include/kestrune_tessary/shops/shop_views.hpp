#pragma once
// The viewed-shop ledger: merchant inventories the player has viewed count their region's shop
// checks as done for the region-completion goal. The views are kept in the server's data storage
// under one key per slot; the ledger is read once per connection and each new view is appended.
// Until the ledger has been read the goal gate gets no view credit at all.
//
// Log target: "kestrune_tessary::shop_views".

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "tessary_rs/protocol/client_message.hpp"

namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::shop_views {

// One step, every frame while connected, right after the shop hints were sent.
void tick(tessary_rs::client::Client& client);

// A copy of the viewed shop checks once the ledger is restored; nothing before (and nothing
// once the module's lock is poisoned).
std::optional<std::unordered_set<std::int64_t>> viewed_checks();

// The per-seed reset: no key, nothing viewed, no read outstanding, not restored.
void reset();

namespace test_support {
// Stands for a restored ledger holding `checks` (nothing: not restored yet).
void set_viewed_checks(std::optional<std::unordered_set<std::int64_t>> checks);
}  // namespace test_support

// The one operation of the Set that appends `location`.
std::vector<tessary_rs::protocol::DataStorageOperation> collect_records(std::int64_t location);

// The ledger's stored value as a set of views: each integer element within 64 signed bits; a
// value that is not an array holds none.
std::unordered_set<std::int64_t> views_from_value(const boost::json::value* stored);

}  // namespace kestrune_tessary::shop_views
