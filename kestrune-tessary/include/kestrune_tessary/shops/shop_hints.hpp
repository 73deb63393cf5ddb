#pragma once
// Merchant hints announced to the multiworld. When the player opens a merchant's buy menu, the
// unbought, released check slots of the shelf whose reward belongs to another player are queued
// as one hint batch (each location claimed once per session) and sent from the core tick; the
// same open records the region-completion view credit of the shelf's check slots.
//
// The shop-open step runs on the host's talk-script thread and nests its locks in one order:
// check-flag map, then region-completion set, then viewed list, then hinted set, then pending
// batches. Everything else takes one lock at a time. A poisoned lock skips the part that needs it.
//
// Log target: "kestrune_tessary::shop_hints".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessary_rs::client {
class Client;
}

namespace kestrune_tessary::shop_hints {

// Check flag -> location: the merged location-flag table turned round. Where two locations share
// a flag, the one walked later names it; flag 0 names no location.
using CheckFlagMap = std::unordered_map<std::uint32_t, std::int64_t>;

// Turns up to `count` entries of `location_flags` (location id -> check flag, a copy of the merged
// location-flag table) round into `into`, in the table's own order, taking each out of
// `location_flags` as it goes (so that a large table is turned and let go over several calls);
// true once `location_flags` is empty.
bool turn_round(std::unordered_map<std::int64_t, std::uint32_t>& location_flags, CheckFlagMap& into,
                std::size_t count);
// The merged location-flag table, turned round by `turn_round`, replaces the check-flag map; the
// hinted set starts empty and pending batches are dropped.
void configure(CheckFlagMap flags);

// The region-completion shop checks of this slot data; the viewed list starts empty.
void reset_session(std::unordered_set<std::int64_t> region_checks);

// The shelf a buy-menu command opened (first and last ShopLineupParam row, inclusive).
void on_shop_open(std::int32_t start, std::int32_t end);

// Hands over and empties the region-completion shop checks viewed since the last call.
std::vector<std::int64_t> take_viewed_shops();

// Sends the queued batches; a failed request un-claims its locations.
void send_hints(tessary_rs::client::Client& client);

// A fresh hinted set, no pending batches, an empty viewed list.
void reset_on_world_entry();

// "{id}=<unscouted>" or "{id}={item} -> {player} ({game})" per location.
std::vector<std::string> format_shelf(const std::vector<std::int64_t>& ids);

// The check-flag map's location for a flag; nothing when the map is absent, poisoned or lacks it.
std::optional<std::int64_t> location_of_flag(std::uint32_t flag);

namespace test_support {
// The check-flag map the module holds (check flag -> location); nothing while none was configured.
std::optional<std::unordered_map<std::uint32_t, std::int64_t>> flag_table();
// Appends a viewed shop check, as the shop-open step does.
void record_view(std::int64_t location);
// The pending batches and the hinted set, copied.
std::vector<std::vector<std::int64_t>> pending();
std::unordered_set<std::int64_t> hinted();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::shop_hints
