#pragma once
// Slot-data readers that resolve the seed's locations and shop wares to event flags: the location
// keys of bedrock seeds ("locationIdsToKeys", "locationIdsToTargets") and the shop flag table.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ks_logic/core/slot_data.hpp"

namespace kestrune_tessary::slot_data {

using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;
// ShopLineupParam row -> stock event flag.
using ShoplineupFlags = std::unordered_map<std::uint32_t, std::uint32_t>;

// The ShopLineupParam row of a "shop:{row}" text.
std::optional<std::uint32_t> parse_shop_key(std::string_view key);
// Location id -> the event flag carried by its slot key in "locationIdsToKeys".
LocationFlags read_location_ids_to_keys(const boost::json::value& slot);
// Location id -> stock flag for each of the seed's shop locations whose row the table holds.
LocationFlags read_location_ids_to_targets(const boost::json::value& slot, const ShoplineupFlags& table);
// "shoplineup_flags.json"; a file that is there but cannot be the table (unreadable, not JSON, not
// an object) says why, and its reader takes the empty table for it.
std::expected<ShoplineupFlags, std::string> read_shoplineup_flags(const std::filesystem::path& path);

// The ShopLineupParam row of a shop location key: "shop:" then a decimal u32 (an optional "+"),
// blanks around the whole key allowed; anything else is none.
std::optional<std::uint32_t> parse_shop_key(std::string_view key);

// The non-negative integer elements of a JSON array, each modulo 2^32, in order (nothing when the
// value is no array): the reader every slot-data table of flags and ids uses.
using ks_logic::slot_data::collect_u32_array;

}  // namespace kestrune_tessary::slot_data
