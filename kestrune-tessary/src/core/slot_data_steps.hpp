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
void shop_hints_step(ShopSteps& steps);
// The seed's check flags, `count` location entries a call; true once all are in.
bool death_award_flags_step(const SeedConfig& config, ShopSteps& steps, std::size_t count);
void death_award_step(ShopSteps& steps);
void shop_prices_and_previews_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The Gatestone Key vendor row.
void apply_key_vendor_step(const boost::json::value& slot);
// Item suppression; the scout request and the goal.
void suppression_step(const boost::json::value& slot, const SeedConfig& config, const ShopSteps& steps);
void scout_and_goal_step(const boost::json::value& slot, SeedConfig& config,
                         const tessary_rs::data::game::GameIndex* own_game);

// The goal region's lock and the goal approach: the lock of the one region that holds every goal
// location, looked up among the region-open flags.
void apply_goal_approach_step(const boost::json::value& slot, SeedConfig& config);

}  // namespace kestrune_tessary::core::detail
