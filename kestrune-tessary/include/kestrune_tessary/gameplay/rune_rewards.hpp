#pragma once
// Rune rewards that follow the enemy-scaling tier: the rune-reward fields of the host's
// `NpcParam` rows (enemies) and `GameAreaParam` rows (bosses) rewritten from a baseline of the
// host's own values, so that switching tiers back and forth returns them exactly.
//
// Log target: "kestrune_tessary::rune_rewards".

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>

namespace kestrune_tessary::rune_rewards {

// Field offsets of the two tables' rows.
inline constexpr std::size_t kNpcReward = 44;
inline constexpr std::size_t kBossReward1 = 4;
inline constexpr std::size_t kBossReward2 = 8;

// Once per connection: the seed's "scale_rune_rewards" option.
void configure(const boost::json::value& slot);
// The sweep's tier; true when the rows now hold that tier's values (also when disabled: nothing
// to hold).
bool apply_scaling(unsigned tier);
// The world-edge reset: the next sweep writes its tier again.
void reset_applied_tier();

// Forgets the baseline and every latch (test support).
void reset_for_test();

namespace test_support {
bool enabled();
std::optional<unsigned> applied_tier();
}  // namespace test_support

}  // namespace kestrune_tessary::rune_rewards
