#pragma once
// The seed's boss-lock definitions with the state of each one's event flag, for the tracker.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrune_tessary::map_checks {

struct MapCheckDef {
    std::string first;
    std::string second;
    std::int64_t value = 0;
    std::uint32_t flag = 0;
};

struct MapCheckEntry {
    std::string first;
    std::string second;
    std::int64_t value = 0;
    std::uint32_t flag = 0;
    bool done = false;
    bool operator==(const MapCheckEntry&) const = default;
};

struct FlagStates {
    std::vector<MapCheckEntry> entries;  // ascending flag id, one per flag (the later definition)
    std::size_t open = 0;
    std::size_t done = 0;
};

FlagStates collect_flag_states(std::span<const MapCheckDef> definitions);
// The same over any flag reader (the game's event flags by default).
FlagStates collect_flag_states(std::span<const MapCheckDef> definitions,
                               const std::function<bool(std::uint32_t)>& read_flag);

}  // namespace kestrune_tessary::map_checks
