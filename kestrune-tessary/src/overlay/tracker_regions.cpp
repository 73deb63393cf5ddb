/*
 * Works out which of the seed's regions count as open for the tracker. build_tracker_regions keeps
 * a cached list of distinct region names, joins it with the received items and the seed's lock
 * flags, capital gate and goal lock, and hands the lot to open_tracker_regions. That function
 * tests each region against the flag or item of its "<region> Lock" key, then may take the capital
 * out again.
 */
#include "kestrune_tessary/overlay/tracker_regions.hpp"

#include <algorithm>
#include <unordered_set>

#include "kestrune_tessary/host/event_flags.hpp"

namespace kestrune_tessary::core {

std::vector<std::string> distinct_regions(const std::unordered_map<std::int64_t, std::string>& location_regions) {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    for (const auto& [location, region] : location_regions) {
        // The views in seen point into the map's own strings, which stay in place for the whole
        // loop, so the duplicate check needs no copies.
        if (!region.empty() && seen.insert(region).second) out.push_back(region);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string region_lock_item(std::string_view region) { return std::string(region) + " Lock"; }

OpenRegionSet open_tracker_regions(const TrackerRegionInputs& in, const FlagReader& flag) {
    OpenRegionSet open;
    const bool configured = in.lock_flags != nullptr && !in.lock_flags->empty();
    for (const std::string& region : in.regions) {
        if (region.empty() || open.contains(region)) continue;
        // Without lock flags nothing can be locked, so each named region is open and the capital
        // check below is passed over.
        if (!configured) {
            open.insert(region);
            continue;
        }
        const std::string lock = region_lock_item(region);
        auto lock_flag = in.lock_flags->find(lock);
        // Receiving the goal's lock item does not open its region; when that lock has a flag, only
        // the flag does.
        const bool goal = in.goal_lock != nullptr && *in.goal_lock == lock;
        // A region the seed does not lock is open.
        if (lock_flag == in.lock_flags->end() || (!goal && in.received && in.received->contains(lock)) ||
            flag(lock_flag->second)) {
            open.insert(region);
        }
    }
    const bool capital_is_goal = in.goal_lock != nullptr && *in.goal_lock == region_lock_item(kCapitalRegion);
    // Runs after the loop because gate_open needs the finished set, whatever order the regions
    // came in.
    if (configured && !capital_is_goal && open.contains(std::string(kCapitalRegion))) {
        const std::string gate(kCapitalGateRegion);
        const bool gate_open = !in.lock_flags->contains(region_lock_item(gate)) || open.contains(gate);
        bool keep = true;
        switch (in.capital.kind) {
            case ks_logic::region::CapitalGate::Kind::Ordinary: break;
            case ks_logic::region::CapitalGate::Kind::GreatRunes: {
                const std::uint64_t runes = in.received ? keyitems::great_rune_mask(*in.received) : 0;
                keep = gate_open && runes >= in.capital.great_runes;
                break;
            }
            case ks_logic::region::CapitalGate::Kind::Automatic:
                keep = gate_open && flag(kCapitalFlagA) && flag(kCapitalFlagB);
                break;
        }
        if (!keep) open.erase(std::string(kCapitalRegion));
    }
    return open;
}

OpenRegionSet build_tracker_regions(const SeedTables& seed_tables, OverlayViewState& view,
                                    const ReceivedNamesReader& received) {
    if (!seed_tables.seed_config) return {};
    const auto& seed = *seed_tables.seed_config;
    auto& cache = view.tracker_region_names;
    // The names are collected and sorted again only when the table's address or size differs from
    // the cached one.
    if (cache.source != &seed.location_regions || cache.size != seed.location_regions.size()) {
        cache.names = distinct_regions(seed.location_regions);
        cache.source = &seed.location_regions;
        cache.size = seed.location_regions.size();
    }
    TrackerRegionInputs in;
    in.regions = cache.names;
    in.received = received();
    in.lock_flags = &seed.region_locks.region_open_flags;
    in.capital = seed.region_locks.capital_gate;
    if (seed.goal_region_lock) in.goal_lock = &*seed.goal_region_lock;
    return open_tracker_regions(in, [](std::uint32_t f) { return event_flags::get_flag(f); });
}

}  // namespace kestrune_tessary::core
