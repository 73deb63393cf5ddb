/*
 * Decides whether newly collected locations should play a cue, at most one per cooldown, and
 * counts the cues held back meanwhile.
 */
#include "ks_logic/checks/collect_cue.hpp"

namespace ks_logic::collect_cue {

std::vector<std::int64_t> new_locations(const CollectCueState& state, std::span<const std::int64_t> locations) {
    std::vector<std::int64_t> out;
    std::unordered_set<std::int64_t> seen;
    for (std::int64_t id : locations) {
        if (state.cued.contains(id) || !seen.insert(id).second) continue;
        out.push_back(id);
    }
    return out;
}

Decision decide(CollectCueState& state, std::span<const std::int64_t> locations, std::uint64_t now_ms) {
    auto fresh = new_locations(state, locations);
    if (fresh.empty()) return {};
    // Must come before the cooldown test: locations silenced there count as cued and will not
    // sound later. A clock that runs backwards gives 0 elapsed, so it silences too.
    state.cued.insert(fresh.begin(), fresh.end());
    if (state.last_cue_ms) {
        std::uint64_t since = now_ms > *state.last_cue_ms ? now_ms - *state.last_cue_ms : 0;
        if (since < kCooldownMs) {
            ++state.silenced;
            return {};
        }
    }
    state.last_cue_ms = now_ms;
    Decision played{true, state.silenced};
    state.silenced = 0;
    return played;
}

}  // namespace ks_logic::collect_cue
