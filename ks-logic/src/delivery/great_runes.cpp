/*
 * Finds great rune rows by goods id or name and describes which possession flags still carry
 * locations. Some goods also go by a second id, a fixed offset above the canonical one; lookup
 * folds it back before searching, and same_goods treats the two as equal.
 */
#include "ks_logic/delivery/great_runes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ks_logic::great_runes {

namespace {
// Only ids 191 to 196 have a shifted twin, so just that block, moved up by the offset, is
// recognised.
constexpr std::uint32_t kFirstSecondVariant = 191 + kSecondVariantOffset;
constexpr std::uint32_t kLastSecondVariant = 196 + kSecondVariantOffset;

bool second_variant(std::uint32_t goods) { return goods >= kFirstSecondVariant && goods <= kLastSecondVariant; }
}  // namespace

std::optional<GreatRuneRow> lookup(std::uint32_t goods) {
    if (second_variant(goods)) goods -= kSecondVariantOffset;
    for (const GreatRuneRow& row : kGreatRuneTable) {
        if (row.canonical == goods) return row;
    }
    return std::nullopt;
}

bool same_goods(std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    // Two different ids of the same kind cannot be a pair. Past this line exactly one is shifted,
    // and the offset is added to the other.
    if (second_variant(a) == second_variant(b)) return false;
    return second_variant(a) ? a == b + kSecondVariantOffset : b == a + kSecondVariantOffset;
}

std::optional<std::uint32_t> name_of(std::string_view name) {
    for (const GreatRuneName& row : kGreatRuneNames) {
        if (row.name == name) return row.possession_flag;
    }
    return std::nullopt;
}

std::string possession_mode(const PossessionMap& map) {
    constexpr std::size_t kFlags = kGreatRuneNames.size();
    if (map.empty()) {
        return fmt::format(
            "great-rune possession: 0/{} flag(s) still carry a location in this seed -> unconditional", kFlags);
    }
    std::vector<std::string> entries;
    for (const auto& [flag, locations] : map) {
        entries.push_back(fmt::format("{} ({})", flag, fmt::join(locations, "/")));
    }
    return fmt::format(
        "great-rune possession: {}/{} flag(s) still carry a location in this seed -> conservative mode for those: {}",
        map.size(), kFlags, fmt::join(entries, ", "));
}

}  // namespace ks_logic::great_runes
