/*
 * Reads the event flag behind each check definition and returns one entry per distinct flag, in
 * rising flag order, with counts of done and open ones.
 */
#include "kestrune_tessary/integrations/map_checks.hpp"

#include "kestrune_tessary/host/event_flags.hpp"

#include <map>

namespace kestrune_tessary::map_checks {

FlagStates collect_flag_states(std::span<const MapCheckDef> definitions) {
    return collect_flag_states(definitions, [](std::uint32_t flag) { return event_flags::get_flag(flag); });
}

FlagStates collect_flag_states(std::span<const MapCheckDef> definitions,
                               const std::function<bool(std::uint32_t)>& read_flag) {
    std::map<std::uint32_t, MapCheckEntry> by_flag;
    for (const auto& d : definitions) {
        const bool done = read_flag(d.flag);
        // A later definition with the same flag replaces the earlier entry, and the counts are
        // taken afterwards, so a shared flag counts once.
        by_flag.insert_or_assign(d.flag, MapCheckEntry{d.first, d.second, d.value, d.flag, done});
    }
    FlagStates out;
    out.entries.reserve(by_flag.size());
    for (auto& [flag, entry] : by_flag) {
        ++(entry.done ? out.done : out.open);
        out.entries.push_back(std::move(entry));
    }
    return out;
}

}  // namespace kestrune_tessary::map_checks
