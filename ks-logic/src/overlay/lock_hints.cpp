/*
 * Decides which locked region's lock item can be hinted next and whether the player can pay for
 * it. next_lock_offer looks across all regions: find_next_lock picks the candidate and credits
 * prices it. region_lock_state answers for one lock item with the same pricing. Everything is
 * computed from the arguments, and no state is kept between calls.
 */
#include "ks_logic/overlay/lock_hints.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace ks_logic::lock_hints {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping, so an oversized cost or spend stays huge rather than turning into a
// small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

// The smallest own-world location whose scouted item is `lock_item`.
std::optional<std::int64_t> scouted_location(const ScoutNames& scout_cache, const std::string& lock_item) {
    std::optional<std::int64_t> best;
    for (const auto& [location, item] : scout_cache) {
        if (item == lock_item && (!best || location < *best)) best = location;
    }
    return best;
}

}  // namespace

// Multiplies before dividing and rounds down: 10 percent of 255 locations is 2550 / 100 = 25
// points. A small product can give 0, which lock_hint_cost treats as free.
std::uint64_t hint_points(std::uint8_t percentage, std::uint64_t locations) {
    return saturating_mul(percentage, locations) / 100;
}

std::optional<std::uint64_t> lock_hint_cost(std::uint64_t surface_total, std::uint64_t points,
                                            std::uint64_t total_locations) {
    // The order of these tests matters: no locations means no price and avoids a division by zero,
    // zero points means free, and an empty surface still costs 1.
    if (total_locations == 0) return std::nullopt;
    if (points == 0) return 0;
    if (surface_total == 0) return 1;
    const std::uint64_t product = saturating_mul(surface_total, points);
    // Rounds up, with a minimum of 1: a surface of 100 at 25 points over 255 locations gives 2500
    // / 255 = 9 remainder 205, so 10. Testing the remainder avoids adding to a product that may
    // already be at the maximum.
    return std::max<std::uint64_t>(1, product / total_locations + (product % total_locations != 0 ? 1 : 0));
}

std::optional<Credits> credits(const PriceInputs& price) {
    auto cost = lock_hint_cost(price.surface_total, price.hint_points, price.total_locations);
    if (!cost) return std::nullopt;
    const std::uint64_t spent = saturating_mul(price.bought, *cost);
    // The comparison guards the unsigned subtraction. With a cost of 10 and 2 bought, 30 done
    // leaves 10 and 15 done leaves 0. Earlier purchases are counted at the current cost, not at
    // the cost when they were bought.
    return Credits{price.surface_done > spent ? price.surface_done - spent : 0, *cost};
}

std::vector<std::pair<std::string, std::string>> locked_regions(const RegionLocks& region_locks,
                                                                const OpenRegions& open_regions) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [region, lock] : region_locks) {  // a std::map walks in region order
        if (!lock.empty() && !open_regions.contains(region)) out.emplace_back(region, lock);
    }
    return out;
}

// The result points into the candidates vector, so it is valid only while that vector lives
// unchanged. Null means every candidate is hinted or there are none.
const LockCandidate* lowest_unhinted(const std::vector<LockCandidate>& candidates, const HintedSet& hinted) {
    const LockCandidate* best = nullptr;
    for (const auto& c : candidates) {
        if (hinted.contains(c.location)) continue;
        if (!best || c.location < best->location) best = &c;
    }
    return best;
}

std::optional<NextLock> find_next_lock(const RegionLocks& region_locks, const OpenRegions& open_regions,
                                       const LocationRegions& location_regions, const ScoutNames& scout_cache,
                                       const HintedSet& hinted) {
    // With an empty scout cache every lock would look as if it lay in another world, so no answer
    // is given.
    if (region_locks.empty() || scout_cache.empty()) return std::nullopt;
    const auto candidates = locked_regions(region_locks, open_regions);
    if (candidates.empty()) return std::nullopt;

    std::vector<LockCandidate> reachable;
    std::vector<std::string> elsewhere;
    bool uncertain = false;
    for (const auto& [region, lock] : candidates) {
        auto location = scouted_location(scout_cache, lock);
        if (!location) {
            elsewhere.push_back(region);
            continue;
        }
        auto where = location_regions.find(*location);
        // The item is scouted but its region is unknown, so it counts neither as reachable nor as
        // elsewhere.
        if (where == location_regions.end()) {
            uncertain = true;
            continue;
        }
        // An empty region name counts as open. A location in a known but closed region joins no
        // list, and can therefore end in NoLockInReach.
        if (where->second.empty() || open_regions.contains(where->second)) {
            reachable.push_back(LockCandidate{region, lock, *location});
        }
    }
    // Reachable locks take priority even when all of them are hinted: AlreadyHinted is then
    // returned and locks in other worlds are not mentioned.
    if (!reachable.empty()) {
        if (const LockCandidate* best = lowest_unhinted(reachable, hinted)) return NextLock{*best};
        return NextLock{offer::AlreadyHinted{}};
    }
    if (!elsewhere.empty()) {
        std::sort(elsewhere.begin(), elsewhere.end());
        return NextLock{offer::InAnotherWorld{std::move(elsewhere)}};
    }
    // A lock of unknown region might be in reach, so claiming NoLockInReach would be unfounded.
    if (uncertain) return std::nullopt;
    return NextLock{offer::NoLockInReach{}};
}

LockHintOffer next_lock_offer(const RegionLocks& region_locks, const OpenRegions& open_regions,
                              const LocationRegions& location_regions, const ScoutNames& scout_cache,
                              const HintedSet& hinted, const PriceInputs& price) {
    auto next = find_next_lock(region_locks, open_regions, location_regions, scout_cache, hinted);
    if (!next) return offer::None{};
    if (auto* candidate = std::get_if<LockCandidate>(&*next)) {
        auto credit = credits(price);
        if (!credit) return offer::None{};
        if (credit->have < credit->cost) return offer::CannotAfford{credit->cost, credit->have};
        return offer::Offer{candidate->region, candidate->lock_item, candidate->location, credit->cost};
    }
    return std::visit(
        [](const auto& v) -> LockHintOffer {
            // The candidate case has already returned above; this branch is needed because the
            // visitor must compile for every alternative, and a LockCandidate is not itself an
            // offer.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, LockCandidate>) {
                return offer::None{};
            } else {
                return v;
            }
        },
        *next);
}

RegionLockState region_lock_state(const std::string& lock_item, const ScoutNames& scout_cache,
                                  std::optional<std::int64_t> placement, const HintedSet& hinted,
                                  const PriceInputs& price) {
    if (lock_item.empty()) return region_state::None{};
    // A known placement wins over the scouted search.
    std::optional<std::int64_t> location = placement ? placement : scouted_location(scout_cache, lock_item);
    if (!location) {
        // Only a filled cache can show that the item is not in the own world; an empty one proves
        // nothing.
        if (!scout_cache.empty()) return region_state::InAnotherWorld{};
        return region_state::None{};
    }
    // Tested before pricing, so a hinted lock shows as hinted even when no price can be worked
    // out.
    if (hinted.contains(*location)) return region_state::Hinted{*location};
    auto credit = credits(price);
    if (!credit) return region_state::None{};
    if (credit->have < credit->cost) return region_state::CannotAfford{credit->cost, credit->have};
    return region_state::Offer{credit->cost, *location};
}

}  // namespace ks_logic::lock_hints
