#pragma once
// Which item lots the map engine rings: yellow for a known hint of the own world, orange for a
// progression target. A lot is coloured only when every own location in it agrees on the colour
// and is the location the host world's tables say it is.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ks_logic::map_colors {

// One row of the host world's lot table (sorted by lot table, then lot row; a lot with several
// locations has several consecutive rows).
struct LotRow {
    std::uint32_t lot_table = 0;  // 1 or 2 as the map engine numbers the item-lot tables
    std::uint32_t lot_row = 0;
    std::uint32_t flag = 0;
    std::uint32_t reserved = 0;
    std::uint64_t location = 0;
};
static_assert(sizeof(LotRow) == 24);

// One row of the host world's location names (sorted by id).
struct LocationNameRow {
    std::int64_t id = 0;
    std::string_view name;
};

// An entry for the map engine: a lot table or kind (3: an event flag), an id, a value.
struct MapEntry {
    std::uint32_t kind = 0;
    std::uint32_t id = 0;
    std::uint32_t value = 0;
    bool operator==(const MapEntry&) const = default;
};

inline constexpr std::uint32_t kStyleTarget = 1;
inline constexpr std::uint32_t kStyleHinted = 2;

using IdSet = std::unordered_set<std::int64_t>;

// 0 for a checked location, else 2 hinted, else 1 target, else 0.
std::uint32_t location_style(std::int64_t id, const IdSet& checked, const IdSet& hinted, const IdSet& targets);

// The name of `id` in the built-in table (bisection), or nothing.
const std::string_view* builtin_name(std::span<const LocationNameRow> names, std::int64_t id);

// A lot whose own locations all carry the names the host world gives them: what the colours can
// ring for one seed (the names do not change while it is played), in lot-table order.
struct ColourableLot {
    std::uint32_t lot_table = 0;
    std::uint32_t lot_row = 0;
    std::vector<std::int64_t> locations;  // distinct, own
};
std::vector<ColourableLot> colourable_lots(std::span<const LotRow> lots, std::span<const LocationNameRow> builtin_names,
                                           const std::unordered_map<std::int64_t, std::string>& own_names);
// The lot styles in lot-table order: those of the colourable lots whose locations agree on one
// non-zero style. The colourable lots are worked out once a connection from the own names; the
// styles each time the colours are published.
std::vector<MapEntry> lot_styles(std::span<const ColourableLot> lots, const IdSet& checked, const IdSet& hinted,
                                 const IdSet& targets);

}  // namespace ks_logic::map_colors
