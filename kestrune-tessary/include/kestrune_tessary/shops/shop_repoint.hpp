#pragma once
// Shop check rows pointed at their slot's preview good (equipType goods, no row-level name), so
// that the buy menu shows the goods row whose name and caption the shop preview rewrote. Rows
// the shop-sell pass owns are left alone; the pass waits for it.
//
// Task thread only. Log target: "kestrune_tessary::shop_repoint".

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace kestrune_tessary::shop_repoint {

// Location id -> check flag; clears the latch.
void configure(std::optional<std::unordered_map<std::int64_t, std::uint32_t>> location_flags);

// The pass: true once it has run (now or before), false while it waits.
bool tick();
// Cleared at each world entry.
void clear_latch();
// Seed change: no location flags until the next seed configures its own.
void reset_for_seed();

namespace test_support {
// The location flags the module holds; nothing while none were configured.
std::optional<std::unordered_map<std::int64_t, std::uint32_t>> configured_flags();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_repoint
