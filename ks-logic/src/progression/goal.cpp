/*
 * Reads the boss flags a goal demands from the slot JSON and words goal requirements for display.
 * The functions share no state and can be called in any order.
 */
#include "ks_logic/progression/goal.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include <boost/json/value.hpp>

#include "core/json_integers.hpp"

namespace ks_logic::goal {

std::expected<std::vector<std::uint32_t>, std::string> parse_required_boss_flags(const boost::json::value& slot) {
    std::vector<std::uint32_t> out;
    const auto* root = slot.if_object();
    const auto* options_value = root ? root->if_contains("options") : nullptr;
    const auto* options = options_value ? options_value->if_object() : nullptr;
    const auto* member = options ? options->if_contains("required_boss_flags") : nullptr;
    // If the key or an object on the way to it is missing, no bosses are required: that is success
    // with an empty list, unlike a key that is present but malformed.
    if (member == nullptr) return out;
    const auto* array = member->if_array();
    if (array == nullptr) return std::unexpected(std::string("required_boss_flags must be an array"));
    for (const auto& element : *array) {
        const auto flag = detail::as_non_negative(element);
        // The range is checked before the cast, which would otherwise turn 4294967297 into flag 1.
        // A single bad element fails the whole list, so a goal is never silently made easier.
        if (!flag || *flag == 0 || *flag > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(std::string("required_boss_flags needs nonzero u32 flags"));
        }
        const auto f = static_cast<std::uint32_t>(*flag);
        // Duplicates are dropped and the listed order is kept: 5, 7, 5 gives 5, 7.
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
    return out;
}

std::string boss_display_name(std::uint32_t flag) {
    switch (flag) {
        case 20010800:
            return "Velkor, Warden of the Sunken Stair";
        case 1252380800:
            return "Velkor, Ashen Sovereign";
        default:
            return fmt::format("boss defeat flag {}", flag);
    }
}

std::optional<std::string> requirement_text(std::span<const std::string> items,
                                            std::span<const std::string> great_runes,
                                            std::uint64_t great_runes_required) {
    std::vector<std::string> parts;
    if (!items.empty()) {
        parts.push_back(fmt::format("you must HOLD these {} item(s): {}", items.size(), fmt::join(items, ", ")));
    }
    // Capped so the text cannot ask for more runes than it lists: 7 required with 5 listed reads
    // "hold any 5 of these 5", and an empty list drops the clause.
    const std::uint64_t k = std::min<std::uint64_t>(great_runes_required, great_runes.size());
    if (k > 0) {
        parts.push_back(fmt::format("hold any {} of these {} Great Runes: {}", k, great_runes.size(),
                                    fmt::join(great_runes, ", ")));
    }
    if (parts.empty()) return std::nullopt;
    return fmt::format("goal: {}", fmt::join(parts, "; "));
}

}  // namespace ks_logic::goal
