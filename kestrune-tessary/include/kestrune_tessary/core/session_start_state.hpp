#pragma once
// Session start: the reconciler's feed, the start grants and the starting loadout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ks_logic/delivery/reconcile_config.hpp"
#include "ks_base/clock.hpp"

namespace kestrune_tessary::core {

// The start grants of the loaded seed: what is done, and the timer that tells the player has
// stood still in the world long enough to be written to.
struct StartGrantProgress {
    bool graces_applied = false;
    bool unique_settled = false;
    std::set<std::size_t> unique_decided;
    std::set<std::size_t> unique_warned;
    bool sentinel_warned = false;
    std::optional<std::uint32_t> stable_region;
};

// Session start's tables over a long stream, being built off the task thread (reconciler phase).
struct SessionStartBuild;
struct ClassifiedItems;
struct ConfigHandover;

// The reconciler's configuration, its received entries added as the stream grows (their meaning
// comes from the seed's tables, fixed until the per-seed reset).
struct ReconcileFeed {
    std::uint64_t connection = 0;
    std::size_t through = 0;
    ks_logic::reconcile::ReconcileConfig config;
    bool sent = false;  // handed to the armed reconciler as it stands
    // Region locks in the feed: each is fed as nothing until the lock riders have seen it in
    // this binding, so the reconciler's open flag cannot hide the region from the riders.
    std::vector<std::size_t> region_lock_entries;
    // While set, the configuration is with session start's build and the feed waits for it.
    std::shared_ptr<SessionStartBuild> build;
    // A long stream is classified a slice per frame: until it is through, the configuration is
    // not handed on and nothing waits on it as if it were complete.
    bool catching_up = false;
    // A long catch-up's classification of each distinct item, kept from frame to frame while the
    // tables it was made from stand.
    std::shared_ptr<ClassifiedItems> classified;
    // While set, a long configuration is being prepared for the armed planner off the frame; the
    // configuration waits with it (read through fed_config) and the feed waits for it.
    std::shared_ptr<ConfigHandover> handover;
    // Set when what the feed classified by no longer stands (a built-in lock table armed during
    // the grant walk): the feed is classified again from the start on the next reconciler step,
    // never under the walk that reads it.
    bool reclassify = false;
};

// Session start's state (written by the reconciler phase and the delivery phases).
struct SessionStartState {
    bool starting_left_slots_normalized = false;
    bool starting_left_slots_pending = false;
    // The starting loadout has taken this session start's verdict (cleared while there is none).
    bool starting_loadout_classified = false;
    ReconcileFeed reconcile_feed;
    // When the character became stable in the world (set by the start grants; the backfill
    // reads it).
    std::optional<ks_base::Clock::Monotonic> world_stable_since;
    StartGrantProgress start_grants;
    // The flask step has run once since the state was built (its first raise is not toasted).
    bool flask_step_ran = false;
    bool reconcile_armed = false;
};

}  // namespace kestrune_tessary::core
