#include "ks_logic/progression/region.hpp"

#include <fmt/format.h>

namespace ks_logic::region {

std::int32_t fold_play_region(std::int32_t raw, std::uint8_t area, std::uint8_t block) {
    constexpr std::int32_t kCapitalFold = 10000;
    const std::int32_t folded =
        raw < 1000000 ? raw : static_cast<std::int32_t>(static_cast<std::uint32_t>(raw) / 100);
    if (raw == 6101010) return kCapitalFold;
    if (area == 10 && block == 0 && folded == 61010) return kCapitalFold;
    return folded;
}

std::string unlocked_text(std::string_view region_name, bool walk_in) {
    if (!walk_in) return fmt::format("Region unlocked: {}", region_name);
    return fmt::format("Region unlocked: {} -- walk in, no grace warp", region_name);
}

std::optional<std::string> outstanding_locks_warning(bool in_goal_area, std::span<const std::string> required_items,
                                                     const std::function<bool(std::string_view)>& received,
                                                     bool& latch) {
    constexpr std::string_view kLock = " Lock";
    std::size_t missing = 0;
    for (const auto& name : required_items) {
        const bool is_lock = name.size() >= kLock.size() && name.compare(name.size() - kLock.size(), kLock.size(), kLock) == 0;
        if (is_lock && !received(name)) ++missing;
    }
    if (in_goal_area && missing > 0) {
        if (latch) return std::nullopt;
        latch = true;
        return fmt::format("{} Region Lock(s) outstanding -- the ending will not count yet.", missing);
    }
    latch = false;
    return std::nullopt;
}

std::optional<std::string> door_state_name(std::string_view lock_name, bool lock_held, std::uint64_t runes_held,
                                           std::uint64_t runes_required) {
    if (lock_name.empty() || runes_required == 0) return std::nullopt;
    const bool open = lock_held && runes_held >= runes_required;
    return fmt::format("Ostmere gate: {} {}; Great Runes {}/{} -- {}; no grace warp, enter from Crestal", lock_name,
                       lock_held ? "held" : "missing", runes_held, runes_required, open ? "open" : "closed");
}

}  // namespace ks_logic::region
