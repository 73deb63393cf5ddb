#pragma once
// The start-item backfill: the seed's start items must be in the player's bag. Once the core
// allows it, each stable look at the bag grants the start items that are missing, three counted
// attempts each, and the backfill stops for the character once everything it can place is there.
//
// Log target: "kestrune_tessary::start_item_backfill".

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune_tessary::start_item_backfill {

inline constexpr std::string_view kLogTarget = "kestrune_tessary::start_item_backfill";

// At connect: the seed's start items; attempts and the converged latch start afresh.
void configure(std::vector<std::uint32_t> start_items);

// Called every tick with whether the backfill may run now and the character the client is bound
// to (its save slot). Start items are the character's: another character bound after the
// backfill stopped starts it afresh. True when the run granted a start item or found all of
// them in the bag.
bool run(bool allowed, std::optional<std::int32_t> character = std::nullopt);

// Whether the loaded character's bag holds every one of `ids`; false while it cannot be read.
bool bag_holds_all(const std::vector<std::uint32_t>& ids);

namespace test_support {
// The go-ahead of the last run; nothing before the first or after a reset.
std::optional<bool> last_run();
bool converged();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::start_item_backfill
