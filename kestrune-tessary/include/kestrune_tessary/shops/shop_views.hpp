#pragma once
// The ledger of merchant inventories the player has viewed: shop checks it credits count as done
// for the goal gate's regions_completed policy. Until the ledger lands it has no data, so the
// gate waits under that policy.

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace kestrune_tessary::shop_views {

// The shop checks credited by viewed inventories; nothing while the ledger is not ready.
std::optional<std::unordered_set<std::int64_t>> viewed_checks();

namespace test_support {
// What viewed_checks answers (nothing: not ready).
void set_viewed_checks(std::optional<std::unordered_set<std::int64_t>> checks);
}  // namespace test_support

}  // namespace kestrune_tessary::shop_views
