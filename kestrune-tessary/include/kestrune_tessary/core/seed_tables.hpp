#pragma once
// The seed's identity and the tables the slot-data application fills for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/runtime/off_frame.hpp"
#include "kestrune_tessary/core/seed_config.hpp"
#include "ks_logic/core/mfg_targets.hpp"
#include "ks_logic/progression/tracker.hpp"
#include "ks_base/clock.hpp"
#include "shared/core.hpp"

namespace kestrune_tessary::core {

// The tables of named entries that the key-item plan (`split_honeblade_checks`) consults besides
// the ones it reads where they live: the region configuration's name -> flag and name -> flag-list
// tables, the item map and the item counts. No member of this seed contract's slot data fills
// these two; they stay empty until one does.
struct KeyItemTables {
    // Name -> records of goods row 2919.
    std::unordered_map<std::string, std::vector<std::uint32_t>> name_records;
    // Framework item id -> ids.
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> key_list;
};

// A slot-data application under way: a large seed's is spread over several ticks.
struct SlotDataRun;
// The static tables of the next slot-data application, read off the frame while the connection
// is made (slot_data_apply).
struct StaticTablesRead;

// The seed and slot the session runs, and the per-seed tables the slot-data application fills
// (written by slot_data_apply; cleared by the per-seed reset).
struct SeedTables {
    // The seed's DeathLink, TrapLink and RegionSync options, recorded by the slot-data application.
    std::optional<shared::core::SeedTags> tag_options;
    // Framework item id -> copies per grant, from the slot data.
    std::unordered_map<std::int64_t, std::int64_t> item_counts;
    // Seed identity.
    std::optional<std::string> parsed_seed;
    std::optional<std::string> player_name;
    std::optional<std::string> seed_refusal;
    ks_base::Clock::Monotonic seed_started_at;
    // The applied slot data of this seed and slot, the room seed it was last applied for (kept
    // across the per-seed reset, so that the next application can name the seed change), and
    // whether the feature handshake of this application is still to run.
    std::optional<SeedConfig> seed_config;
    std::optional<std::string> last_applied_seed;
    bool feature_handshake_pending = false;
    // Per-seed tables filled from the slot data.
    std::optional<std::unordered_map<std::int64_t, std::uint32_t>> item_map;
    std::unordered_map<std::int64_t, std::uint32_t> area_lock_items;
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> progressive_items;
    std::optional<std::unordered_map<std::int64_t, std::uint32_t>> flag_poll_table;
    std::unordered_set<std::int64_t> sweep_group_locations;
    std::unordered_set<std::int64_t> sweep_granted_locations;
    std::unordered_set<std::int64_t> progression_locations;
    std::unordered_set<std::int64_t> progression_targets;
    std::unordered_set<std::int64_t> slot_locations;
    // The slot's locations of a large slot, gathered a share a tick and put in place with the
    // map-progression tables on the tick after the last share (slot_data_apply).
    struct SlotLocationsGather {
        std::unordered_set<std::int64_t> locations;
        // Their grouping by boss flag, built alongside from the flag-poll table.
        ks_logic::mfg_targets::GroupingMap grouping;
        // Where the walk over the client's location table goes on, and that table, its size and
        // the connection when the walk began: a table that grew since (its walk no longer valid),
        // or another connection's, is walked again from the start.
        std::unordered_map<std::int64_t, bool>::const_iterator next;
        const std::unordered_map<std::int64_t, bool>* table = nullptr;
        std::size_t table_size = 0;
        std::uint64_t connection = 0;
        bool complete = false;
        // `locations` and `targets` reserved off the frame; the walk begins once they are here.
        runtime::OffFrame<std::pair<std::unordered_set<std::int64_t>, std::unordered_set<std::int64_t>>> reserved;
        // Once the walk is complete: the progression locations of the slot, gathered into
        // `targets` a share a tick (the walk over `progression_locations`, of the size it had
        // when it began), before the sweep groups are applied on a tick of their own.
        std::unordered_set<std::int64_t> targets;
        std::unordered_set<std::int64_t>::const_iterator progression_next;
        std::size_t progression_size = 0;
        bool progression_walking = false;
    };
    std::optional<SlotLocationsGather> slot_locations_building;
    KeyItemTables key_item_tables;
    bool slot_data_applied = false;
    // The application under way while `slot_data_applied` is still false (slot_data_apply).
    std::shared_ptr<SlotDataRun> slot_data_run;
    std::shared_ptr<StaticTablesRead> static_tables_read;
    bool progression_targets_applied = false;
    // The player acknowledged the kept refusal in the tracker; cleared whenever a refusal is raised.
    bool version_mismatch_acknowledged = false;
    // The tracker's acknowledgement of the kept refusal (the overlay writes no seed table itself).
    void acknowledge_refusal() { version_mismatch_acknowledged = true; }
    // Keeps a refusal raised by the bingo board gate (the slot-data application keeps its own).
    // A text other than the one kept brings the warning back even if an earlier one was
    // acknowledged; true when it is such a new text.
    bool keep_refusal(std::string text) {
        const bool fresh = seed_refusal != text;
        if (fresh) version_mismatch_acknowledged = false;
        seed_refusal = std::move(text);
        return fresh;
    }
    bool refusal_shown = false;
};

}  // namespace kestrune_tessary::core
