/*
 * Reports changes in sweep trigger flags between calls, comparing each observation with the last
 * value kept in the caller's state. The first call writes a single census line; later ones write a
 * line only for a new group or a changed flag.
 */
#include "ks_logic/checks/sweep_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ks_logic::sweep_watch {

std::vector<std::string> observe_groups(SweepWatchState& state, std::span<const SweepObservation> observations) {
    std::vector<std::string> lines;
    if (!state.seeded) {
        // Set even when there are no observations, so groups that arrive after an empty first call
        // are reported as new.
        state.seeded = true;
        std::vector<std::string> texts;
        std::size_t set = 0;
        for (const auto& o : observations) {
            if (o.set) ++set;
            texts.push_back(fmt::format("{}({}){}", o.trigger_flag, o.members, o.set ? "=SET" : ""));
            state.last[o.trigger_flag] = o.set;
        }
        // Sorted as text, so "100(2)" comes before "20(1)".
        std::sort(texts.begin(), texts.end());
        lines.push_back(fmt::format("sweep-watch: census -- {} group(s), {} already set: [{}]", observations.size(), set,
                                    fmt::join(texts, ", ")));
        return lines;
    }
    for (const auto& o : observations) {
        auto it = state.last.find(o.trigger_flag);
        if (it == state.last.end()) {
            state.last.emplace(o.trigger_flag, o.set);
            lines.push_back(fmt::format("sweep-watch: NEW group, trigger flag {} = {} ({} member(s)) -- groups arrive "
                                        "with slot_data, so this means a reconnect or a config reload",
                                        o.trigger_flag, o.set ? "SET" : "clear", o.members));
        } else if (it->second != o.set) {
            // Storing the new value makes each change show up once. A group absent from the
            // observations keeps its old value.
            it->second = o.set;
            lines.push_back(fmt::format("sweep-watch: trigger flag {} -> {} ({} member(s) in its group)", o.trigger_flag,
                                        o.set ? "SET" : "CLEARED", o.members));
        }
    }
    return lines;
}

}  // namespace ks_logic::sweep_watch
