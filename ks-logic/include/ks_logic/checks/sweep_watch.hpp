#pragma once
// The sweep watch: a diagnostic log of the trigger flags of the flag-keyed sweep groups. The first
// poll of a seed writes a census of every group; later polls write only the triggers that changed
// and groups that were not there before.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace ks_logic::sweep_watch {

struct SweepObservation {
    std::uint64_t members = 0;
    std::uint32_t trigger_flag = 0;
    bool set = false;  // the flag read for the trigger (after aliasing) is set
    friend bool operator==(const SweepObservation&, const SweepObservation&) = default;
};

// Owned by the session; cleared by the per-seed reset, kept across reconnections.
struct SweepWatchState {
    bool seeded = false;
    std::map<std::uint32_t, bool> last;
    friend bool operator==(const SweepWatchState&, const SweepWatchState&) = default;
};

// The lines to log for one poll's observations, in order.
std::vector<std::string> observe_groups(SweepWatchState& state, std::span<const SweepObservation> observations);

}  // namespace ks_logic::sweep_watch
