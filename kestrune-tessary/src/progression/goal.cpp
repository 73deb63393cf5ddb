#include "kestrune_tessary/progression/goal.hpp"

#include "core/seam_store.hpp"

namespace kestrune_tessary::goal {

namespace {
core::detail::SeamStore<std::unordered_map<std::int64_t, std::uint32_t>> g_configure;
}  // namespace

std::optional<GoalConditions> configure(const boost::json::value& /*slot*/,
                                        const std::unordered_map<std::int64_t, std::uint32_t>& location_flags) {
    g_configure.put(location_flags);
    return std::nullopt;
}

void describe_goal_locations(const boost::json::value& /*slot*/,
                             const tessary_rs::data::game::GameIndex* /*own_game*/) {}

namespace test_support {
std::optional<std::unordered_map<std::int64_t, std::uint32_t>> last_configure() { return g_configure.last(); }
void reset() { g_configure.reset(); }
}  // namespace test_support

}  // namespace kestrune_tessary::goal
