#pragma once
// Which regions the tracker counts as open right now: a region is open when the seed does not
// lock it, when its lock item was received (while connected) or when the flag its lock sets
// reads set; the capital also needs its gate. The goal region is open exactly when the goal
// gate's open flag reads set. Render thread, session locked; reads flags only.

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune_tessary/core/overlay_view_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "ks_logic/progression/region.hpp"

namespace kestrune_tessary::core {

inline constexpr std::string_view kCapitalRegion = "Ostmere";
inline constexpr std::string_view kCapitalGateRegion = "Crestal";
inline constexpr std::uint32_t kCapitalFlagA = 105;
inline constexpr std::uint32_t kCapitalFlagB = 182;

using OpenRegionSet = std::set<std::string>;
using FlagReader = std::function<bool(std::uint32_t)>;
// The received item names, brought up to date when asked; null while not connected.
using ReceivedNamesReader = std::function<const keyitems::ReceivedNameSet*()>;

struct TrackerRegionInputs {
    // The distinct non-empty region names of the seed's location regions.
    std::span<const std::string> regions;
    // The received item names; null while not connected.
    const keyitems::ReceivedNameSet* received = nullptr;
    // Lock item ("<Region> Lock") -> the flag that opens it; null when region locks are not configured.
    const ks_logic::region::FlagTable* lock_flags = nullptr;
    ks_logic::region::CapitalGate capital;
    // The goal region's lock item, when the seed names one: the goal gate opens that region by
    // writing its flag, and its lock is no item, so the flag alone tells whether it is open.
    const std::string* goal_lock = nullptr;
};

// The distinct non-empty region names of a location -> region map, sorted.
std::vector<std::string> distinct_regions(const std::unordered_map<std::int64_t, std::string>& location_regions);

// The lock item of a region: "<Region> Lock".
std::string region_lock_item(std::string_view region);

OpenRegionSet open_tracker_regions(const TrackerRegionInputs& in, const FlagReader& flag);

// The session's open regions (flags read from the host); the seed's region names are kept in the
// view until its location regions change.
OpenRegionSet build_tracker_regions(const SeedTables& seed, OverlayViewState& view, const ReceivedNamesReader& received);

}  // namespace kestrune_tessary::core
