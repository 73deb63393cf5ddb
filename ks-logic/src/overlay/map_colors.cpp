/*
 * Chooses a map style for each item lot from the state of its locations. colourable_lots first
 * reduces the lot rows to lots whose location names agree with the built-in table; lot_styles then
 * takes those lots and the current id sets and emits an entry only where a whole lot agrees on one
 * style.
 */
#include "ks_logic/overlay/map_colors.hpp"

#include <algorithm>

namespace ks_logic::map_colors {

// The order sets the priority: checked removes any style, and hinted beats target. Zero means no
// style.
std::uint32_t location_style(std::int64_t id, const IdSet& checked, const IdSet& hinted, const IdSet& targets) {
    if (checked.contains(id)) return 0;
    if (hinted.contains(id)) return kStyleHinted;
    if (targets.contains(id)) return kStyleTarget;
    return 0;
}

// The binary search needs the rows in ascending id order. The returned pointer refers into that
// table, and null means the id is not listed.
const std::string_view* builtin_name(std::span<const LocationNameRow> names, std::int64_t id) {
    auto it = std::lower_bound(names.begin(), names.end(), id,
                               [](const LocationNameRow& row, std::int64_t value) { return row.id < value; });
    if (it == names.end() || it->id != id) return nullptr;
    return &it->name;
}

std::vector<ColourableLot> colourable_lots(std::span<const LotRow> lots, std::span<const LocationNameRow> builtin_names,
                                           const std::unordered_map<std::int64_t, std::string>& own_names) {
    std::vector<ColourableLot> out;
    for (std::size_t at = 0; at < lots.size();) {
        const LotRow& head = lots[at];
        // Rows of one lot must be consecutive, or the lot would be split in two. The head row
        // always matches itself, so the run is never empty.
        std::size_t end = at;
        while (end < lots.size() && lots[end].lot_table == head.lot_table && lots[end].lot_row == head.lot_row) ++end;
        const auto lot = lots.subspan(at, end - at);
        // Moved on before the skip below, so a skipped lot cannot be visited again.
        at = end;
        if ((head.lot_table != 1 && head.lot_table != 2) || head.lot_row == 0) continue;

        ColourableLot kept{head.lot_table, head.lot_row, {}};
        bool mismatch = false;
        for (const LotRow& row : lot) {
            const auto id = static_cast<std::int64_t>(row.location);
            if (std::find(kept.locations.begin(), kept.locations.end(), id) != kept.locations.end()) continue;
            auto own = own_names.find(id);
            // A location without an own name is left out but does not spoil the rest of the lot.
            if (own == own_names.end()) continue;
            const std::string_view* builtin = builtin_name(builtin_names, id);
            // A seed of another game version must not colour a lot that only shares an id.
            if (!builtin || *builtin != own->second) mismatch = true;
            kept.locations.push_back(id);
        }
        // lot_styles reads the first location of each lot, so a lot without any must not be kept.
        if (!kept.locations.empty() && !mismatch) out.push_back(std::move(kept));
    }
    return out;
}

std::vector<MapEntry> lot_styles(std::span<const ColourableLot> lots, const IdSet& checked, const IdSet& hinted,
                                 const IdSet& targets) {
    std::vector<MapEntry> out;
    for (const auto& lot : lots) {
        const std::uint32_t style = location_style(lot.locations.front(), checked, hinted, targets);
        if (style == 0) continue;
        // One differing location is enough to leave the lot unstyled: hinted plus target gives no
        // entry, and neither does hinted plus checked.
        const bool same = std::all_of(lot.locations.begin() + 1, lot.locations.end(), [&](std::int64_t id) {
            return location_style(id, checked, hinted, targets) == style;
        });
        if (same) out.push_back(MapEntry{lot.lot_table, lot.lot_row, style});
    }
    return out;
}

}  // namespace ks_logic::map_colors
