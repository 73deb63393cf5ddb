#pragma once
// The steps of the slot-data application that resolve the seed's locations to event flags and
// configure the shop, check-lot, suppression, scout and goal modules, and the per-seed tables read
// after them (boss locks, region attunement, progression surface).

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrune_tessary/core/seed_config.hpp"

namespace tessary_rs::data::game {
struct GameIndex;
}

namespace kestrune_tessary::core::detail {

// Location flags, shop tables, enemy and mine rolls, check lots, shop modules and rune prices, one
// step at a time so that a large seed's can run on separate ticks. `ShopSteps` carries what an
// earlier step keeps for a later one.
struct ShopSteps {
    std::vector<std::pair<std::int64_t, std::uint32_t>> previews;
    std::unordered_set<std::uint32_t> award_flags;
};
void location_flags_step(const boost::json::value& slot, SeedConfig& config);
void shop_rows_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
void shop_stock_and_rolls_step(const boost::json::value& slot);
void check_lots_step(const boost::json::value& slot, const SeedConfig& config);
void shop_sell_step(const boost::json::value& slot, const SeedConfig& config);
void shop_repoint_step(const SeedConfig& config);
void shop_hints_step(const SeedConfig& config);
void death_award_flags_step(const SeedConfig& config, ShopSteps& steps);
void death_award_step(ShopSteps& steps);
void shop_prices_and_previews_step(const boost::json::value& slot, const SeedConfig& config, ShopSteps& steps);
// The Gatestone Key vendor row.
void apply_key_vendor_step(const boost::json::value& slot);
// Item suppression; the scout request and the goal.
void suppression_step(const boost::json::value& slot, const SeedConfig& config);
void scout_and_goal_step(const boost::json::value& slot, SeedConfig& config,
                         const tessary_rs::data::game::GameIndex* own_game);

// The goal region's lock and the goal approach: the lock of the one region that holds every goal
// location, looked up among the region-open flags.
void apply_goal_approach_step(const boost::json::value& slot, SeedConfig& config);

}  // namespace kestrune_tessary::core::detail
