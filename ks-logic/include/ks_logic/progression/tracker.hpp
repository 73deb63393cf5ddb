#pragma once
// The tracker's region grouping, built from the seed alone: which region each location belongs
// to, which coarse lock key each region falls under, and which locations this seed cannot give
// and the tracker must hide. There is no built-in fallback grouping: a seed without the data
// groups nothing, and says so. Beside it, the split of the built-in region table into the regions
// the seed has a lock key for and those it has none for.

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ks_logic::tracker {

// The group a location falls into when the seed does not list it.
inline constexpr std::string_view kUnknownRegion = "(unknown region)";

enum class ArmState : std::uint8_t {
    Armed = 0,        // "unobtainableLocations" absent: nothing hidden
    ArmedHiding = 1,  // "unobtainableLocations" given
    Inert = 2,        // no location at all
};

using LocationRegions = std::unordered_map<std::uint64_t, std::string>;
// Coarse key -> lock item name ("{} Lock"), in byte order of the key.
using KeyLocks = std::map<std::string, std::string, std::less<>>;

struct TrackerRegions {
    LocationRegions location_regions;                      // location id -> region name
    std::unordered_map<std::uint64_t, std::string> location_keys;  // location id -> coarse key
    KeyLocks key_locks;
    std::unordered_set<std::uint64_t> hidden;
    ArmState state = ArmState::Inert;
    std::size_t hidden_count = 0;
    std::size_t location_count = 0;
    std::size_t region_count = 0;
    bool coarse_keys_absent = true;

    bool armed() const { return state != ArmState::Inert; }
    // Whether the seed lists the location in a region.
    bool lists(std::uint64_t location) const { return location_regions.contains(location); }
};

// The values of "locationRegions", "regionCoarseKeys" and "unobtainableLocations" (null pointer:
// absent). Never fails: values of the wrong shape give the inert result or are skipped.
TrackerRegions build_region_groups(const boost::json::value* location_regions,
                                   const boost::json::value* region_coarse_keys,
                                   const boost::json::value* unobtainable_locations);

// The one line that says whether the tracker is armed (logged at warn when inert, else info).
std::string arm_tracker_regions(const TrackerRegions& regions);

// The group of a location's region, created empty on first use; "(unknown region)" for a
// location the seed does not list. The group record belongs to the tracker window.
template <class Group>
Group& coarse_key_of(std::map<std::string, Group, std::less<>>& groups, const LocationRegions& location_regions,
                     std::uint64_t location) {
    const auto it = location_regions.find(location);
    const std::string_view region = it == location_regions.end() ? kUnknownRegion : std::string_view(it->second);
    if (auto found = groups.find(region); found != groups.end()) return found->second;
    return groups.emplace(std::string(region), Group{}).first->second;
}

// The built-in region table's region names split by whether the seed has their coarse key, each
// list in byte order; the two sizes always add up to the table's rows.
struct RegionsInSeed {
    std::vector<std::string> included;
    std::vector<std::string> excluded;
};
RegionsInSeed regions_in_seed(const KeyLocks& key_locks);

}  // namespace ks_logic::tracker
