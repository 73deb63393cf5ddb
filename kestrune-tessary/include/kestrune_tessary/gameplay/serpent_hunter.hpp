#pragma once
// The serpent-hunter fight aid: while the c4710 boss's health bar is up and the player holds the
// boss weapon, the player carries the wave SpEffect; when the bar drops it comes off. Around it
// three diagnostics: the fight line when the bar comes up, a one-time look at the weapon's row,
// and where the boss's characters were seen.
//
// Log target: "kestrune_tessary::serpent_hunter".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune_tessary::serpent_hunter {

inline constexpr std::uint32_t kWaveSpEffect = 1908;
inline constexpr std::uint32_t kWeaponBase = 17030000;
inline constexpr std::uint32_t kBossModel = 4710;

// 2: `GameDataMan` unreadable; 1: the boss's bar is up; 0: it is not.
std::uint8_t bar_state();

void tick(std::uint8_t bar);
void probe_fight(std::uint8_t bar);
void probe_rows();
// 2: no `WorldChrMan`; 1: a walked character belongs to the model; 0: none does.
std::uint8_t model_present(std::uint32_t model);

struct BossSighting {
    bool has_player = false;
    float distance = 0;
    std::int32_t npc_param = 0;
    std::uint8_t load_status = 0;
};
std::optional<std::vector<BossSighting>> find_boss_instances(std::uint32_t model);
std::string log_sightings(std::uint32_t model, const std::vector<BossSighting>& sightings);

// Every once-only flag back to a fresh process (test support).
void reset_for_test();

}  // namespace kestrune_tessary::serpent_hunter
