/*
 * Groups location ids by region and by the coarser key whose lock opens them, using the slot's
 * tables, and marks the ids to hide. build_region_groups does the work and sets a state, which
 * arm_tracker_regions turns into a log line. regions_in_seed then compares the gathered keys with
 * the built-in regions.
 */
#include "ks_logic/progression/tracker.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <boost/json/value.hpp>

#include "core/json_view.hpp"
#include "ks_logic/progression/region.hpp"

namespace ks_logic::tracker {

using boost::json::value;
namespace jv = ks_logic::slot_data::detail;

TrackerRegions build_region_groups(const value* location_regions, const value* region_coarse_keys,
                                   const value* unobtainable_locations) {
    TrackerRegions out;
    const auto* coarse = region_coarse_keys == nullptr ? nullptr : region_coarse_keys->if_object();
    const auto* regions = location_regions == nullptr ? nullptr : location_regions->if_object();
    if (regions == nullptr) return out;

    for (const auto& member : *regions) {
        const std::string region(member.key());
        // A region is its own key unless the coarse table gives it a string.
        std::string key = region;
        if (coarse != nullptr) {
            if (const auto* given = coarse->if_contains(member.key()); given != nullptr && given->is_string()) {
                key = std::string(given->get_string());
            }
        }
        const auto* ids = member.value().if_array();
        if (ids == nullptr) continue;
        for (const auto& element : *ids) {
            const auto id = jv::as_unsigned(element);
            if (!id) continue;
            // An id listed under two regions ends up with the later one, and its key is replaced
            // along with it.
            out.location_regions.insert_or_assign(*id, region);
            out.location_keys.insert_or_assign(*id, key);
        }
        // A region with an empty id array still adds its key here, while one whose value is not an
        // array was skipped above.
        if (!key.empty() && !out.key_locks.contains(key)) out.key_locks.emplace(key, fmt::format("{} Lock", key));
    }
    // Without a single usable id the keys gathered so far are discarded too, and a default result
    // is returned.
    if (out.location_regions.empty()) return TrackerRegions{};

    if (const auto* hidden = unobtainable_locations == nullptr ? nullptr : unobtainable_locations->if_array()) {
        for (const auto& element : *hidden) {
            const auto id = jv::as_unsigned(element);
            // Ids that belong to no known region are left out, so hidden_count never exceeds
            // location_count.
            if (id && out.location_regions.contains(*id)) out.hidden.insert(*id);
        }
        // The presence of the array decides the state, so an empty one still counts as hiding,
        // with a count of 0.
        out.state = ArmState::ArmedHiding;
    } else {
        out.state = ArmState::Armed;
    }
    out.hidden_count = out.hidden.size();
    out.location_count = out.location_regions.size();
    // Counts all members of the table, including regions that gave no ids.
    out.region_count = regions->size();
    out.coarse_keys_absent = coarse == nullptr;
    return out;
}

std::string arm_tracker_regions(const TrackerRegions& regions) {
    if (regions.state == ArmState::Inert) {
        return "tracker regions INERT: slot_data has no locationRegions (old or foreign tyworld). The tracker will "
               "group NOTHING. There is deliberately no baked fallback -- a stale table would mis-group a "
               "num_regions seed instead of saying it does not know.";
    }
    const std::string_view coarse_note =
        regions.coarse_keys_absent ? " -- regionCoarseKeys ABSENT,each region treated as its own lock key" : "";
    std::string hidden_note;
    if (regions.state == ArmState::ArmedHiding) {
        hidden_note = fmt::format(
            "; {} unobtainable-in-this-seed check(s) HIDDEN from the tracker (unobtainableLocations)",
            regions.hidden_count);
    } else {
        hidden_note =
            " -- unobtainableLocations ABSENT (tyworld older than v0.6.0.11): nothing hidden, quest checks a dropped "
            "region strands stay listed";
    }
    return fmt::format("tracker regions ARMED from slot_data: {} location(s) across {} region(s){}{}",
                       regions.location_count, regions.region_count, coarse_note, hidden_note);
}

RegionsInSeed regions_in_seed(const KeyLocks& key_locks) {
    RegionsInSeed out;
    for (const auto& row : ks_logic::region::builtin_regions()) {
        // The built-in name must equal a key exactly. With no keys, all built-in regions land in
        // the excluded list.
        const bool included = !key_locks.empty() && key_locks.contains(row.region);
        (included ? out.included : out.excluded).emplace_back(row.region);
    }
    std::sort(out.included.begin(), out.included.end());
    std::sort(out.excluded.begin(), out.excluded.end());
    return out;
}

}  // namespace ks_logic::tracker
