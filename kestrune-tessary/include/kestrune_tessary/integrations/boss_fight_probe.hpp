#pragma once
// The opt-in boss-fight probe: while a boss health bar is up it logs the boss's and the player's HP
// about twice a second, the SpEffects the boss carries, and how the fight ended. Read-only.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_logic/integrations/boss_fight_probe.hpp"
#include "ks_base/clock.hpp"

namespace kestrune_tessary::boss_fight_probe {

struct SampleThrottle {
    bool valid = false;
    std::int32_t boss_hp = 0;
    std::int32_t boss_max = 0;
    std::int32_t player_hp = 0;
    std::int32_t player_max = 0;
    std::uint64_t last = 0;
};

// Once per core tick, on the session's clock.
void tick(const ks_base::Clock& clock);

// True when a sample line is due: any HP changed, or the repeat throttle ran out.
bool sample_due(SampleThrottle& throttle, std::uint64_t now, std::int32_t boss_hp, std::int32_t boss_max,
                std::int32_t player_hp, std::int32_t player_max);

enum class CensusMode : std::uint8_t { Full, Sample };
void census(std::string_view label, std::uint32_t target, std::uint64_t elapsed_ms, std::int32_t player_hp,
            std::int32_t player_max, std::uint64_t now, CensusMode mode);

void store_state(const ks_logic::boss_fight_probe::LastFightSample& sample);
ks_logic::boss_fight_probe::LastFightSample take_state();

// (carried: the scaling rungs and down-states, other), each in input order.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> split_speffects(const std::vector<std::int32_t>& ids);

namespace test_support {
// Back to the state of a new process (the ON/OFF line included).
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::boss_fight_probe
