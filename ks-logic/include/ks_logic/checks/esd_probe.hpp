#pragma once
// Which talk commands the talk-command enumeration logs: every shop open, and every other
// (talk, command) pair once, up to a fixed number of pairs so that a long session cannot grow
// the set without bound.

#include <cstdint>
#include <unordered_set>

namespace ks_logic::esd_probe {

inline constexpr std::size_t kSeenCapacity = 512;
inline constexpr std::int32_t kShopBuyCommand = 22;
inline constexpr std::int32_t kShopSellCommand = 46;

struct SeenSet {
    std::unordered_set<std::uint64_t> pairs;
    // Pairs that found the set full (saturating).
    std::uint64_t overflow = 0;
};

SeenSet new_seen_set();

// 0: a shop command, always logged; 1: first sighting, logged; 2: seen before or the set is
// full, not logged.
std::uint8_t first_sighting(SeenSet& set, std::uint32_t talk_id, std::int32_t command_id);

}  // namespace ks_logic::esd_probe
