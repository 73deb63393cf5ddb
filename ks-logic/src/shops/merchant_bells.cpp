/*
 * Matches ranges of shop row ids to a bell flag and display name held in one constant table. One
 * lookup goes from a row range to the single entry that contains it. The other goes from a set of
 * active rows to the bells that have no active row in any of their spans. The text helpers only
 * format a bell's name into a message.
 */
#include "ks_logic/shops/merchant_bells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ks_logic::merchant_bells {

namespace {

// Keep entries sorted by first_row and free of overlap, because merchant_for_rows does a binary
// search on them. Both ends of a span are inclusive, and rows in gaps such as 100300 to 100324
// match no entry. A flag may own several spans, as 11109744 and 11109717 do.
constexpr std::array<BellRow, 38> kTable{{
    {100000, 100024, 11109718, "Ashmoor Tinker's Bell Bearing"},
    {100050, 100074, 11109713, "Lantern Peddler's Bell Bearing"},
    {100075, 100099, 11109716, "Reedwater Trader's Bell Bearing"},
    {100100, 100124, 11109712, "Saltmarsh Hawker's Bell Bearing"},
    {100125, 100149, 11109715, "Kiln Warden's Bell Bearing"},
    {100150, 100174, 11109742, "Gorse Hill Vendor's Bell Bearing"},
    {100175, 100184, 11109744, "Twin-Stall Merchant's Bell Bearing"},
    {100185, 100199, 11109744, "Twin-Stall Merchant's Bell Bearing"},
    {100200, 100224, 11109741, "Cinder Road Trader's Bell Bearing"},
    {100225, 100249, 11109740, "Ferryman Merchant's Bell Bearing"},
    {100250, 100274, 11109719, "Hollowpine Peddler's Bell Bearing"},
    {100275, 100299, 11109711, "Stonebridge Hawker's Bell Bearing"},
    {100325, 100349, 11109710, "Mireglass Vendor's Bell Bearing"},
    {100350, 100399, 11109743, "Cliffside Trader's Bell Bearing"},
    {100400, 100424, 11109717, "Wandering Caravan Bell Bearing"},
    {100425, 100474, 11109717, "Wandering Caravan Bell Bearing"},
    {100500, 100524, 11109720, "Smith's Bell Bearing [1]"},
    {100525, 100549, 11109721, "Smith's Bell Bearing [2]"},
    {100550, 100574, 11109722, "Smith's Bell Bearing [3]"},
    {100575, 100599, 11109723, "Smith's Bell Bearing [4]"},
    {100600, 100624, 11109724, "Mender's Bell Bearing [1]"},
    {100625, 100649, 11109725, "Mender's Bell Bearing [2]"},
    {100650, 100674, 11109726, "Mender's Bell Bearing [3]"},
    {100675, 100699, 11109727, "Herbalist's Bell Bearing [1]"},
    {100700, 100724, 11109728, "Herbalist's Bell Bearing [2]"},
    {100725, 100749, 11109729, "Herbalist's Bell Bearing [3]"},
    {100750, 100774, 11109730, "Glovewort Bell Bearing [1]"},
    {100775, 100799, 11109731, "Glovewort Bell Bearing [2]"},
    {100800, 100824, 11109732, "Glovewort Bell Bearing [3]"},
    {100825, 100849, 11109733, "Bone Collector's Bell Bearing [1]"},
    {100850, 100874, 11109734, "Bone Collector's Bell Bearing [2]"},
    {100875, 100899, 11109735, "Bone Collector's Bell Bearing [3]"},
    {100900, 100924, 11109736, "Fletcher's Bell Bearing [1]"},
    {100925, 100949, 11109737, "Fletcher's Bell Bearing [2]"},
    {100950, 100974, 11109738, "Tanner's Bell Bearing [1]"},
    {100975, 100999, 11109739, "Tanner's Bell Bearing [2]"},
    {102250, 102289, 11109790, "Duskmarch Sutler's Bell Bearing"},
    {102300, 102310, 11109791, "Emberveil Chandler's Bell Bearing"},
}};

}  // namespace

std::span<const BellRow> table() { return kTable; }

std::optional<std::pair<std::uint32_t, std::string>> merchant_for_rows(std::int32_t start, std::int32_t end) {
    if (start > end) return std::nullopt;
    // Finds the first entry that begins after start, so the one before it is the only entry that
    // can hold start: 100060 lands on 100075 and steps back to 100050.
    auto it = std::upper_bound(kTable.begin(), kTable.end(), start,
                               [](std::int32_t value, const BellRow& r) { return value < r.first_row; });
    if (it == kTable.begin()) return std::nullopt;
    --it;
    // Also rejects a start inside a gap: 100030 steps back to the span ending at 100024, and end
    // is at least start. A range that crosses into the next span gives no result either.
    if (end > it->last_row) return std::nullopt;
    return std::pair{it->flag, std::string(it->name)};
}

std::vector<std::pair<std::uint32_t, std::string>> collect_unstocked(const std::unordered_set<std::uint32_t>& active_rows) {
    std::vector<std::uint32_t> sorted(active_rows.begin(), active_rows.end());
    std::sort(sorted.begin(), sorted.end());
    const auto span_active = [&](const BellRow& span) {
        // The smallest active row not below first_row decides for the whole span; if it lies past
        // last_row, no active row is inside.
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), static_cast<std::uint32_t>(span.first_row));
        return it != sorted.end() && *it <= static_cast<std::uint32_t>(span.last_row);
    };
    std::vector<std::pair<std::uint32_t, std::string>> out;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& bell : kTable) {
        // A flag is judged once, at its first entry, so the result has no duplicates and follows
        // table order.
        if (!seen.insert(bell.flag).second) continue;
        // One active span is enough: row 100190 misses 100175 to 100184 but hits 100185 to 100199,
        // so 11109744 is stocked.
        const bool stocked = std::any_of(kTable.begin(), kTable.end(),
                                         [&](const BellRow& span) { return span.flag == bell.flag && span_active(span); });
        if (!stocked) out.emplace_back(bell.flag, std::string(bell.name));
    }
    return out;
}

std::string delivered_text(std::string_view name) { return fmt::format("{} delivered to the Hollow Sisters", name); }

std::string vanilla_stock_text(std::string_view name) {
    return fmt::format("{}: stock is vanilla because its merchant region is not in this seed", name);
}

}  // namespace ks_logic::merchant_bells
