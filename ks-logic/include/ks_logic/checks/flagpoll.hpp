#pragma once
// The tables of the flag poll and the pure tests the poll runs on them: the extra tables of the
// connection configuration file, the sweep groups of the slot data, the new-check test of swept
// members and the key-item poll guard.
//
// Object keys follow the slot-data rule: the whole name must be a decimal number (signed keys
// accept one "+" or "-", unsigned keys one "+"); members are visited in byte order of their names
// and a later name for the same number replaces an earlier one. Member arrays keep every integer
// element that fits a signed 64-bit number, in order, duplicates included.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks_logic::flagpoll {

// Location id -> guarding flag.
using LocationFlagTable = std::unordered_map<std::int64_t, std::uint32_t>;
// Trigger flag -> member locations.
using FlagSweepGroups = std::unordered_map<std::uint32_t, std::vector<std::int64_t>>;
// The group's own location -> member locations.
using LocationSweepGroups = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

struct FlagPollConfig {
    LocationFlagTable location_flags;
    FlagSweepGroups sweep_flags;
    friend bool operator==(const FlagPollConfig&, const FlagPollConfig&) = default;
};

// The tables of a parsed configuration file ("location_flags", "sweep_flags"); a member that is
// missing or not an object leaves its table empty.
FlagPollConfig read_config(const boost::json::value& root);
// The same from the file's text; nothing when the text is not JSON.
std::optional<FlagPollConfig> parse_config(std::string_view text);

// Objects of trigger flags / of location ids to member arrays (empty when not an object).
FlagSweepGroups read_flag_groups(const boost::json::value* object);
LocationSweepGroups read_location_groups(const boost::json::value* object);

// True when `id` is not in `known` and is in `sorted` (ascending).
bool is_new_check(std::int64_t id, const std::unordered_set<std::int64_t>& known, std::span<const std::int64_t> sorted);

// The key-item poll guard: the locations guarded by a flag that also marks a key item as held.
struct GuardedPair {
    std::int64_t location = 0;
    std::uint32_t flag = 0;
    friend auto operator<=>(const GuardedPair&, const GuardedPair&) = default;
};
// Sorted by location, then flag.
std::vector<GuardedPair> key_item_guard(const LocationFlagTable& table,
                                        const std::unordered_set<std::uint32_t>& key_item_flags);
std::optional<std::string> key_item_guard_text(std::span<const GuardedPair> guard);
// Whether the poll skips the location: the guard holds it with exactly this flag and the client's
// own grants have just set the flag.
bool is_guarded(std::int64_t location, std::uint32_t flag, const std::unordered_map<std::int64_t, std::uint32_t>& guard,
                const std::set<std::uint32_t>& newly_set);

}  // namespace ks_logic::flagpoll
