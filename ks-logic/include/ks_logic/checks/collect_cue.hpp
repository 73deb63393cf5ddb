#pragma once
// Whether a pickup plays the collect cue. Pickups come in bursts (a sweep, several checks found in
// one frame, a pickup that a later flag poll reports again), so the cue has a cooldown and
// remembers every location that has already taken part in a decision.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace ks_logic::collect_cue {

inline constexpr std::uint64_t kCooldownMs = 750;

struct CollectCueState {
    // When the cue last played, on the session's millisecond clock.
    std::optional<std::uint64_t> last_cue_ms;
    // Every location that has ever taken part in a decision.
    std::unordered_set<std::int64_t> cued;
    // Decisions silenced by the cooldown since the cue last played.
    std::uint64_t silenced = 0;

    friend bool operator==(const CollectCueState&, const CollectCueState&) = default;
};

struct Decision {
    bool play = false;
    // When playing: how many decisions the cooldown silenced since the previous cue.
    std::uint64_t silenced = 0;

    friend bool operator==(const Decision&, const Decision&) = default;
};

// The ids of `locations` that are not in `cued`, in list order, each once.
std::vector<std::int64_t> new_locations(const CollectCueState& state, std::span<const std::int64_t> locations);

// One decision for the locations of one pickup at `now_ms`.
Decision decide(CollectCueState& state, std::span<const std::int64_t> locations, std::uint64_t now_ms);

}  // namespace ks_logic::collect_cue
