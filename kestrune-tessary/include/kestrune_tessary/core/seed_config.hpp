#pragma once
// The per-seed configuration that the slot-data application builds once per seed and slot. The
// session keeps it until the per-seed reset; the feature modules read their parts of it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "kestrune_tessary/progression/fogwall.hpp"
#include "kestrune_tessary/progression/goal.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/checks/flagpoll.hpp"
#include "ks_logic/core/slot_data.hpp"

namespace kestrune_tessary::core {

// The connect-time scout of the seed's locations, taken up by the core tick.
using ScoutRequest = scout_proof::ScoutRequest;

struct SeedConfig {
    // The seed's region locks; every region step reads this one value.
    region::RegionLockConfig region_locks;
    // The alias of this slot's player record: the per-seed part of the save-state file name.
    std::string player_name;
    // The seed's sweep groups: members swept with a parent location ("dungeonSweeps") and with a
    // trigger flag ("dungeonSweepFlags"). The flag poll installs them with its tables.
    ks_logic::flagpoll::LocationSweepGroups dungeon_sweeps;
    ks_logic::flagpoll::FlagSweepGroups dungeon_sweep_flags;
    // The seed's "requiresClientFeatures", and those of them this build does not have.
    std::vector<std::string> required_features;
    std::vector<std::string> unsupported_features;
    // Set only when the seed's tyworld and this client are from different builds.
    std::optional<std::string> version_refusal;
    // Locations resolve through "locationIdsToKeys" (bedrock) rather than "locationFlags".
    bool bedrock = false;

    // The option switches the application set, as read (the modules keep their own copies).
    ks_logic::slot_data::FeatureSwitches switches;
    bool auto_equip = false;
    bool merchant_bells_on_talk = false;
    bool rune_reward_scaling = false;
    bool reveal_sweep_boss_names = false;

    // Framework item id -> full host item id ("tyIdsToItemIds"), copies per grant ("itemCounts"),
    // and the armour sets one item stands for ("armorBundles").
    ks_logic::slot_data::ItemMap item_map;
    ks_logic::slot_data::ItemMap item_counts;
    std::unordered_map<std::int64_t, std::vector<std::int32_t>> armor_bundles;
    // Goods rows among the item map's values: the shops must not restock or rename them.
    std::unordered_set<std::uint32_t> protected_goods_rows;
    // Names the own game's data gives the item map's ids.
    std::vector<std::string> own_item_names;

    // Location id -> the event flag that tells this seed's check is found.
    std::unordered_map<std::int64_t, std::uint32_t> location_flag_map;
    ks_logic::slot_data::ProgressiveGrantTable progressive_grants;
    startgrants::StartGrantsConfig start_grants;
    ScoutRequest scout_request;
    std::optional<goal::GoalConditions> goal;
    // The goal region's lock name ("{coarse key} Lock") when every goal location lies in one
    // region, and this slot's region tables (location -> region name).
    std::optional<std::string> goal_region_lock;
    std::unordered_map<std::int64_t, std::string> location_regions;
    std::vector<ks_logic::slot_data::BossLock> boss_locks;
    std::unordered_map<std::string, ks_logic::slot_data::RegionAttunement> region_attunement;
    // Locations the tracker stars.
    std::unordered_set<std::int64_t> progression_surface;
    // Lock item -> where the seed placed it: what a lock hint bought in the tracker points at.
    std::unordered_map<std::string, ks_logic::slot_data::LockHintPlacement> lock_hint_placements;
    // The seed's fog walls; absent when the application has not configured them.
    std::optional<fogwall::FogWallConfig> fog_walls;
};

}  // namespace kestrune_tessary::core
