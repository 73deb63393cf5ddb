#pragma once
// The steps of the slot-data application that resolve the seed's locations to event flags and
// configure the shop, check-lot, suppression, scout and goal modules, and the per-seed tables read
// after them (boss locks, region attunement, progression surface).

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/core/seed_config.hpp"
#include "kestrune_tessary/core/static_tables.hpp"
#include "ks_logic/core/slot_data.hpp"

namespace tessary_rs::data::game {
struct GameIndex;
}

namespace kestrune_tessary::core::detail {

// Location flags, shop tables, enemy and mine rolls, check lots, shop modules and rune prices, one
// step at a time so that a large seed's can run on separate ticks. `ShopSteps` carries what an
// earlier step keeps for a later one.
struct ShopSteps {
    using LocationFlags = std::unordered_map<std::int64_t, std::uint32_t>;
    std::vector<std::pair<std::int64_t, std::uint32_t>> previews;
    std::unordered_set<std::uint32_t> award_flags;
    // The location flags as read, before the client's band is taken out of them.
    ks_logic::slot_data::SlicedObjectRead location_read;
    // The check-lot slot lists, read one list a step.
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> blank_map, blank_enemy, zero_map, zero_enemy;
    // A copy of the location flags for the module that takes one, made a slice at a time, and the
    // walk over them that a slice resumes.
    LocationFlags flags_copy;
    LocationFlags::const_iterator walk;
    bool walking = false;
    // The hint module's copy turned round (check flag -> location), built a slice at a time from
    // `flags_copy`, which it empties as it goes.
    std::unordered_map<std::uint32_t, std::int64_t> hint_flags;
    bool turning = false;
    // The scout's ids (the location flags' keys), gathered a slice at a time and then sorted a
    // slice at a time: runs of `kScoutSortRun` sorted, then neighbouring runs merged, their width
    // doubling (0 while the runs are being sorted), `sort_next` the next run or pair.
    std::vector<std::int64_t> scout_ids;
    std::size_t sort_width = 0;
    std::size_t sort_next = 0;
    // The static tables of this application, read before it began.
    std::shared_ptr<const StaticTables> tables;
};

// Location flags: read a slice a step (a bedrock seed's keys on one), then checked and merged
// with the shop locations.
bool location_flags_read_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps,
                              std::size_t count);
void location_flags_step(const boost::json::value& slot, SeedConfig& config, ShopSteps& steps);
// Copies the location flags into `steps.flags_copy`, `count` entries a call; true once whole.
bool copy_location_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
void shop_rows_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
void configure_shop_stock(const boost::json::value& slot);
void configure_enemy_drops(const boost::json::value& slot);
void configure_mine_materials(const boost::json::value& slot);
// The check-lot slot lists, one a step, in the order they are read; then the check lots.
void read_blank_map_step(const boost::json::value& slot, ShopSteps& steps);
void read_blank_enemy_step(const boost::json::value& slot, ShopSteps& steps);
void read_legacy_blank_step(const boost::json::value& slot, ShopSteps& steps);
void read_zero_map_step(const boost::json::value& slot, ShopSteps& steps);
void read_zero_enemy_step(const boost::json::value& slot, ShopSteps& steps);
void check_lots_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The sale, repoint and hint modules each take the copy `copy_location_flags_step` made.
void shop_sell_step(const boost::json::value& slot, ShopSteps& steps);
void shop_repoint_step(ShopSteps& steps);
// The hint module's table: the copy turned round, `count` entries a call (true once whole), then
// handed over.
bool turn_hint_flags_step(ShopSteps& steps, std::size_t count);
void shop_hints_step(ShopSteps& steps);
// The seed's check flags, `count` location entries a call; true once all are in.
bool death_award_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
void death_award_step(ShopSteps& steps);
void shop_prices_and_previews_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The Gatestone Key vendor row.
void apply_key_vendor_step(const boost::json::value& slot);
// Item suppression; the scout's ids, gathered and sorted a slice at a time (`count` entries a
// call, true once done); the scout request with them, and the goal.
void suppression_step(const boost::json::value& slot, const SeedConfig& config, const ShopSteps& steps);
inline constexpr std::size_t kScoutSortRun = 512;
bool scout_ids_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
bool sort_scout_ids_step(ShopSteps& steps, std::size_t count);
void scout_and_goal_step(const boost::json::value& slot, SeedConfig& config, ShopSteps& steps,
                         const tessary_rs::data::game::GameIndex* own_game);

// The goal region's lock and the goal approach: the lock of the one region that holds every goal
// location, looked up among the region-open flags.
void apply_goal_approach_step(const boost::json::value& slot, SeedConfig& config);

}  // namespace kestrune_tessary::core::detail
