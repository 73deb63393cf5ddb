#pragma once
// The boss-fight probe's bookkeeping: which fight is on screen and when a sample is due, when the
// player's region has settled, and the texts of its lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks_logic::boss_fight_probe {

inline constexpr std::uint64_t kSamplePeriodMs = 500;
inline constexpr std::uint32_t kSampleCap = 1200;
inline constexpr std::uint64_t kRegionSettleMs = 1500;
inline constexpr std::uint64_t kRepeatThrottleMs = 5000;

// Zeroed means inactive.
struct BossFightTracker {
    bool active = false;
    std::uint32_t target = 0;  // the NpcParam row id of the boss
    std::uint64_t start = 0;
    std::uint64_t next_sample = 0;
    std::uint64_t last_seen = 0;
    std::uint32_t samples = 0;
    bool capped = false;
};

struct RegionGate {
    bool held = false;
    std::uint32_t region = 0;
    std::uint64_t region_since = 0;
    bool pending = false;
    bool primed = false;
    bool first_sample_done = false;
};

enum class EventKind : std::uint8_t { None, Start, Sample, Capped, End };

struct TrackEvent {
    EventKind kind = EventKind::None;
    std::uint32_t target = 0;
    std::uint64_t elapsed_ms = 0;  // SAMPLE and CAPPED; END: the fight's length
    std::uint64_t unseen_ms = 0;   // END only
    bool operator==(const TrackEvent&) const = default;
};

TrackEvent track_target(BossFightTracker& tracker, std::uint64_t now, bool game_data_available, std::uint32_t target);

// 0 priming, 1 the first settled sample, 2 not now.
int track_sample(RegionGate& gate, std::uint64_t now, std::optional<std::uint32_t> region);

enum class Outcome : std::uint8_t { BossDown = 0, PlayerDown = 1, Unresolved = 2 };
std::string_view verdict_text(Outcome outcome);

// HP as a whole percent of the maximum; 0 for a maximum of 0 or less, negative HP counts as 0.
std::int64_t percent(std::int32_t hp, std::int32_t max);

struct HpPair {
    std::int32_t hp = 0;
    std::int32_t max = 0;
};

std::string sample_line(std::string_view label, std::uint64_t elapsed_ms, std::uint32_t target, std::int32_t npc_id,
                        std::optional<std::int32_t> region, HpPair boss, HpPair player);

struct LastFightSample {
    bool present = false;
    HpPair boss;
    HpPair player;
};

// The outcome of an ended fight from its last record and whether the player fell.
Outcome fight_outcome(const LastFightSample& last, bool player_down);
std::string end_text(std::uint32_t target, Outcome outcome, std::uint64_t fight_ms, std::uint64_t unseen_ms,
                     const LastFightSample& last);

}  // namespace ks_logic::boss_fight_probe
