/*
 * Works out a blessing level from fragments and a floor, limits it to a cap, derives a pair of
 * multipliers from two values, and words the message for a level change. The functions keep no
 * state, so the caller must remember the last level for change_text.
 */
#include "ks_logic/gameplay/lothe_blessing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ks_logic::lothe_blessing {

namespace {
// The fewest fragments of each level from 1 to 20.
constexpr std::int64_t kLevelAt[20] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 20, 23, 26, 29, 32, 35, 38, 41, 44, 47, 50};
}  // namespace

// Counts the thresholds reached: 12 fragments pass 1, 3, 5, 7, 9 and 11, which gives level 6. Zero
// or negative input gives 0.
std::int32_t fragment_level(std::int64_t f) {
    std::int32_t level = 0;
    while (level < 20 && f >= kLevelAt[level]) ++level;
    return level;
}

std::optional<std::int32_t> blessing_level(std::uint32_t mode, std::int64_t fragments, std::int32_t floor) {
    switch (mode) {
        case 1: return fragment_level(fragments);
        // Mode 2 takes the better of fragments and floor, while mode 3 ignores the fragments
        // altogether.
        case 2: return std::min(std::max(fragment_level(fragments), floor), kLevelCeiling);
        case 3: return std::clamp(floor, 0, kLevelCeiling);
        default: return std::nullopt;
    }
}

std::int32_t clamp_to_cap(std::int32_t level, std::int32_t cap) {
    // A cap outside 1 to 19 means no cap beyond kLevelCeiling.
    const std::int32_t effective = (cap >= 1 && cap <= 19) ? cap : kLevelCeiling;
    return std::clamp(level, 0, effective);
}

std::optional<std::pair<float, float>> clone_multipliers(float a, float b, bool present) {
    if (!present) return std::nullopt;
    std::pair<float, float> pair{1.0f, 1.0f};
    // Only a finite, positive a above b gives a change: 3 and 2 yield 1.5 and about 0.667.
    // Otherwise the pair stays at one and nothing is returned.
    if (std::isfinite(a) && std::isfinite(b) && a > b && a > 0 && b > 0) {
        const float ratio = a / b;
        if (std::isfinite(ratio) && ratio >= 1.0f) pair = {ratio, 1.0f / ratio};
    }
    if (pair.first == 1.0f && pair.second == 1.0f) return std::nullopt;
    return pair;
}

std::optional<std::string> change_text(std::int32_t last, std::int32_t now) {
    if (now == last) return std::nullopt;
    // A negative last level means there is nothing to compare with, so a first level of 0 stays
    // silent.
    if (last < 0) {
        if (now < 1) return std::nullopt;
        return fmt::format("Lothewood Blessing +{}", now);
    }
    if (last > now) {
        if (now < 1) return fmt::format("Lothewood Blessing removed (was +{})", last);
        return fmt::format("Lothewood Blessing +{} (was +{})", now, last);
    }
    return fmt::format("Lothewood Blessing +{}", now);
}

}  // namespace ks_logic::lothe_blessing
