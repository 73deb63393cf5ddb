#pragma once
// The goal, the region notices and the region locks' tables as the late phases keep them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/progression/lock_hints.hpp"

namespace kestrune_tessary::core {

// The goal gate's regions not yet completed, kept until what they were worked out from grows:
// checked locations and viewed shop checks only ever grow, so their counts tell a change.
struct OutstandingRegionsCache {
    std::uint64_t connection = 0;
    std::size_t counted = 0;
    std::size_t checked = 0;
    std::size_t viewed = 0;
    std::optional<std::string> left_out;
    std::vector<std::string> regions;
    bool valid = false;
};

// The region-lock model's names as the "!grace" search reads them: grace or lock name -> event
// flag, and bundle name -> its flags, each in name order.
struct RegionLockNames {
    std::map<std::string, std::uint32_t, std::less<>> graces;
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> bundles;
};

// The goal and region progression (written by the late phases and the region phases).
struct ProgressionState {
    OutstandingRegionsCache outstanding_regions;
    // Filled by the region locks; absent while the seed has none.
    std::optional<RegionLockNames> region_locks;
    bool goal_sent = false;
    // The driver's connection count when the goal status was last sent.
    std::uint64_t goal_sent_connection = 0;
    // Clear after a per-seed reset: the first regions opened are logged, not toasted.
    bool region_notices_primed = false;
    // The lock-hint ledger of this seed (recreated empty at the per-seed reset).
    lock_hints::LockHintLedger lock_hint_ledger;
    bool region_sync_primed = false;
};

}  // namespace kestrune_tessary::core
