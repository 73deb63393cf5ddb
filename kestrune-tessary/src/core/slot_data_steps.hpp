#pragma once
// The steps of the slot-data application that resolve the seed's locations to event flags and
// configure the shop, check-lot, suppression, scout and goal modules, and the per-seed tables read
// after them (boss locks, region attunement, progression surface).

#include <boost/json/fwd.hpp>

#include "kestrune_tessary/core/seed_config.hpp"

namespace tessary_rs::data::game {
struct GameIndex;
}

namespace kestrune_tessary::core::detail {

// Location flags, shop tables, enemy and mine rolls, check lots, shop modules and rune prices.
void apply_location_and_shop_steps(const boost::json::value& slot, SeedConfig& config);
// The Gatestone Key vendor row.
void apply_key_vendor_step(const boost::json::value& slot);
// Item suppression, the scout request and the goal.
void apply_suppression_scout_goal_steps(const boost::json::value& slot, SeedConfig& config,
                                        const tessary_rs::data::game::GameIndex* own_game);

// The goal region's lock and the goal approach: the lock of the one region that holds every goal
// location, looked up among the region-open flags.
void apply_goal_approach_step(const boost::json::value& slot, SeedConfig& config);

}  // namespace kestrune_tessary::core::detail
