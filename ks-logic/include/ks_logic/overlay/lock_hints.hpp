#pragma once
// What the tracker offers for lock hints: the price of one hint, the credits left, the next lock
// within reach and each locked region's own button. Pure: the maps come from the session, the
// purchases go to the lock-hint feature.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace ks_logic::lock_hints {

using RegionLocks = std::map<std::string, std::string>;              // region -> lock item name
using OpenRegions = std::set<std::string>;
using LocationRegions = std::unordered_map<std::int64_t, std::string>;  // location -> region ("" allowed)
using ScoutNames = std::unordered_map<std::int64_t, std::string>;       // own location -> scouted item name
using HintedSet = std::unordered_set<std::int64_t>;

// The price inputs, shared by the notices, the settings row and the tracker.
struct PriceInputs {
    std::uint64_t surface_total = 0;  // progression-surface locations of the seed
    std::uint64_t surface_done = 0;   // of those, checked
    std::uint64_t bought = 0;         // lock hints already bought
    std::uint64_t hint_points = 0;    // hint-cost percentage x slot locations / 100
    std::uint64_t total_locations = 0;
};

// The room's hint cost in check units: percentage x locations / 100 (integer division, saturating).
std::uint64_t hint_points(std::uint8_t percentage, std::uint64_t locations);

// One price rule: 0 without hint points, 1 without a surface, else surface x points / locations
// rounded up (the product saturating). No locations: no price.
std::optional<std::uint64_t> lock_hint_cost(std::uint64_t surface_total, std::uint64_t hint_points,
                                            std::uint64_t total_locations);

struct Credits {
    std::uint64_t have = 0;
    std::uint64_t cost = 0;
    bool operator==(const Credits&) const = default;
};
// {have, cost}: the surface checks made less what the bought hints spent (floored at 0).
std::optional<Credits> credits(const PriceInputs& price);

namespace offer {
struct Offer {
    std::string region;
    std::string lock_item;
    std::int64_t location = 0;
    std::uint64_t cost = 0;
    bool operator==(const Offer&) const = default;
};
struct CannotAfford {
    std::uint64_t cost = 0;
    std::uint64_t have = 0;
    bool operator==(const CannotAfford&) const = default;
};
struct AlreadyHinted {
    bool operator==(const AlreadyHinted&) const = default;
};
struct InAnotherWorld {
    std::vector<std::string> regions;
    bool operator==(const InAnotherWorld&) const = default;
};
struct NoLockInReach {
    bool operator==(const NoLockInReach&) const = default;
};
struct None {
    bool operator==(const None&) const = default;
};
}  // namespace offer
using LockHintOffer = std::variant<offer::Offer, offer::CannotAfford, offer::AlreadyHinted, offer::InAnotherWorld,
                                   offer::NoLockInReach, offer::None>;

namespace region_state {
struct Offer {
    std::uint64_t cost = 0;
    std::int64_t location = 0;
    bool operator==(const Offer&) const = default;
};
using CannotAfford = offer::CannotAfford;
struct Hinted {
    std::int64_t location = 0;
    bool operator==(const Hinted&) const = default;
};
struct InAnotherWorld {
    bool operator==(const InAnotherWorld&) const = default;
};
using None = offer::None;
}  // namespace region_state
using RegionLockState = std::variant<region_state::Offer, region_state::CannotAfford, region_state::Hinted,
                                     region_state::InAnotherWorld, region_state::None>;

struct LockHintPurchase {
    std::int64_t location = 0;
    std::int32_t player = 0;
    bool operator==(const LockHintPurchase&) const = default;
};

// Where the seed placed a lock item: its location and the player whose world holds it.
struct LockPlacement {
    std::int64_t location = 0;
    std::int32_t player = 0;
    bool operator==(const LockPlacement&) const = default;
};

// A reachable lock: its region, lock item and the own-world location that holds it.
struct LockCandidate {
    std::string region;
    std::string lock_item;
    std::int64_t location = 0;
    bool operator==(const LockCandidate&) const = default;
};

// The search's answer before pricing; nothing is "no control at all".
using NextLock = std::variant<LockCandidate, offer::AlreadyHinted, offer::InAnotherWorld, offer::NoLockInReach>;

// (region, lock item) of every region lock with a lock item whose region is not open, by region.
std::vector<std::pair<std::string, std::string>> locked_regions(const RegionLocks& region_locks,
                                                                const OpenRegions& open_regions);
// The candidate with the smallest location not in `hinted` (the first on a tie).
const LockCandidate* lowest_unhinted(const std::vector<LockCandidate>& candidates, const HintedSet& hinted);

std::optional<NextLock> find_next_lock(const RegionLocks& region_locks, const OpenRegions& open_regions,
                                       const LocationRegions& location_regions, const ScoutNames& scout_cache,
                                       const HintedSet& hinted);

LockHintOffer next_lock_offer(const RegionLocks& region_locks, const OpenRegions& open_regions,
                              const LocationRegions& location_regions, const ScoutNames& scout_cache,
                              const HintedSet& hinted, const PriceInputs& price);

// `placement`: the lock's location when the slot data names it.
RegionLockState region_lock_state(const std::string& lock_item, const ScoutNames& scout_cache,
                                  std::optional<std::int64_t> placement, const HintedSet& hinted,
                                  const PriceInputs& price);

}  // namespace ks_logic::lock_hints
