#pragma once
// The seed's goal: which locations, flags and held items finish the run. Until the goal module
// lands, configuring it keeps the location map handed over and yields no conditions.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include <boost/json/fwd.hpp>

namespace tessary_rs::data::game {
struct GameIndex;
}

namespace kestrune_tessary::goal {

// The goal record of the seed; empty until the goal module fills it.
struct GoalConditions {
    bool operator==(const GoalConditions&) const = default;
};

std::optional<GoalConditions> configure(const boost::json::value& slot,
                                        const std::unordered_map<std::int64_t, std::uint32_t>& location_flags);

// Logs the goal locations and whether they lie in one named region.
void describe_goal_locations(const boost::json::value& slot, const tessary_rs::data::game::GameIndex* own_game);

namespace test_support {
std::optional<std::unordered_map<std::int64_t, std::uint32_t>> last_configure();
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::goal
