#pragma once
// Shop stock flags: each check ware of the seed is bought once, and its purchase sets the check's
// own event flag. The write pass points the configured rows' stock flag at the check flag (a
// built-in table before any seed is known) and clamps their stock to one; the clamp scan clamps
// every row whose stock flag is a check flag; the release re-key moves the capital's release
// rows to the flags the capital reconciler hands over. Passes run from the core tick while the
// player is in the world and latch when done; a world entry re-arms them.
//
// Log target: "kestrune_tessary::shop_flags".

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrune_tessary::shop_flags {

using RowFlag = std::pair<std::uint32_t, std::uint32_t>;                         // row, stock flag
using ReleaseRow = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // row, expected, new

// The seed's "shopRowFlags" pairs. A flag in the client's own band is dropped (a purchase would
// make the host set a flag the client keeps its records in).
void configure(std::vector<RowFlag> row_flags);
// Every flag of the seed's location-flag table.
void configure_stock_clamp(std::vector<std::uint32_t> flags);
// The capital's release rows; clears the release latch.
void configure_capital_release(std::vector<ReleaseRow> rows);

// True when done for now (latched).
bool write_stock_flags(const std::vector<RowFlag>& extra);
bool stock_clamp_scan();
bool rekey_capital_release();

// World entry: both passes run once more.
void rearm_write_pass();
void rearm_release_rekey();
// Seed change: no rows, no clamp and no release rows until the next seed configures its own (not
// the built-in table either), and every pass runs again once it has.
void reset_for_seed();

// The 45 rows written before any seed configured its own.
const std::vector<RowFlag>& builtin_rows();

namespace test_support {
// What the configure steps stored (after the band filter); nothing before the first.
std::optional<std::vector<RowFlag>> last_configure();
std::optional<std::vector<std::uint32_t>> last_configure_stock_clamp();
// Back to never configured, latches clear.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_flags
