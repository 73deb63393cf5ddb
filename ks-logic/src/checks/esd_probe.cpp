/*
 * Tells the first sighting of a talk id and command id pair from a repeat, using a set capped at
 * kSeenCapacity that the caller holds between calls.
 */
#include "ks_logic/checks/esd_probe.hpp"

#include <limits>

namespace ks_logic::esd_probe {

namespace {
std::uint64_t key(std::uint32_t talk_id, std::int32_t command_id) {
    // Going through uint32_t keeps a negative command_id from sign-extending over the talk_id
    // half.
    return (std::uint64_t{talk_id} << 32) | static_cast<std::uint32_t>(command_id);
}
}  // namespace

SeenSet new_seen_set() {
    SeenSet set;
    set.pairs.reserve(kSeenCapacity);
    return set;
}

std::uint8_t first_sighting(SeenSet& set, std::uint32_t talk_id, std::int32_t command_id) {
    const auto pair = key(talk_id, command_id);
    if (command_id == kShopBuyCommand || command_id == kShopSellCommand) {
        if (set.pairs.size() < kSeenCapacity) set.pairs.insert(pair);
        return 0;
    }
    if (set.pairs.contains(pair)) return 2;
    if (set.pairs.size() >= kSeenCapacity) {
        // The count stops at its maximum instead of wrapping to 0.
        if (set.overflow != std::numeric_limits<std::uint64_t>::max()) ++set.overflow;
        return 2;
    }
    set.pairs.insert(pair);
    return 1;
}

}  // namespace ks_logic::esd_probe
