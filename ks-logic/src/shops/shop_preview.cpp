/*
 * Builds the name and caption texts for shop slots and fits text into fixed-width UTF-16 fields.
 * Records that share an item row are grouped first, then plan_shelf reduces each group to a single
 * name and caption, since one row can show only one. Item, player and game names pass through
 * clean_foreign_text before they enter a caption.
 */
#include "ks_logic/shops/shop_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "ks_logic/host/fmg_groups.hpp"

namespace ks_logic::shop_preview {

namespace {

using ks_logic::fmg_groups::clean_foreign_text;

bool high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

}  // namespace

std::string_view classification_text(std::uint8_t classification) {
    switch (classification) {
    case 0:
        return "Progression";
    case 1:
        return "Useful";
    case 3:
        return "Trap";
    default:
        return "Filler";
    }
}

SlotTexts format_caption(std::string_view item, std::string_view player, std::string_view game,
                         std::uint8_t classification) {
    std::string name = clean_foreign_text(item);
    // The caption has to be built before name is moved into the result, because it reads name.
    std::string caption = fmt::format("TY: {}\nFor: {} ({})\n{}", name, clean_foreign_text(player),
                                      clean_foreign_text(game), classification_text(classification));
    return {std::move(name), std::move(caption)};
}

SlotTexts region_unlock_caption(std::string_view item) {
    std::string name = clean_foreign_text(item);
    std::string caption = fmt::format("TY: {}\nREGION UNLOCK\nBuy this to open the region.", name);
    return {std::move(name), std::move(caption)};
}

SlotTexts shop_title(std::size_t count) {
    return {"Tessary Items",
            fmt::format("TY: {} DIFFERENT items share this shelf slot's name.\n"
                        "Kestrune gives one name to one item row, and there are more Tessary \n"
                        "checks in this shop than spare rows to name them with.\n"
                        "What you buy IS the right item -- only the label is shared.\n"
                        "Check the multiworld tracker to see what each slot really holds.",
                        count)};
}

std::size_t distinct_names(std::vector<std::string> names) {
    // std::unique drops only adjacent repeats, so equal names must be brought together first.
    std::sort(names.begin(), names.end());
    return static_cast<std::size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

std::u16string cut_units(std::u16string_view units, std::size_t width) {
    std::u16string out(units.substr(0, std::min(width, units.size())));
    // A cut at width can split a surrogate pair. With width 3 and two plain letters followed by a
    // pair, the third unit is a lone high surrogate, so it is dropped and two units remain.
    if (out.size() == width && width > 0 && high_surrogate(out.back())) out.pop_back();
    return out;
}

std::u16string to_fmg_text(std::string_view text, std::size_t width) {
    std::u16string out = cut_units(ks_logic::fmg_groups::text_to_utf16(text), width);
    // Pads with zero units so the result is exactly width units long, also after a dropped
    // surrogate.
    out.resize(width, u'\0');
    return out;
}

std::vector<ShelfPlanEntry> build_shelf_plan(const std::vector<ShelfRecord>& records) {
    // Remembers the first appearance of each row, as the unordered map has no dependable order.
    // Records for rows 7, 3, 7 give a plan for 7, then 3.
    std::vector<std::uint32_t> order;
    std::unordered_map<std::uint32_t, std::vector<SlotTexts>> groups;
    for (const auto& [row, name, caption] : records) {
        auto [it, fresh] = groups.try_emplace(row);
        if (fresh) order.push_back(row);
        it->second.emplace_back(name, caption);
    }
    std::vector<ShelfPlanEntry> plan;
    plan.reserve(order.size());
    for (const std::uint32_t row : order) {
        auto [name, caption] = ks_logic::shop_repaint::plan_shelf(groups[row]);
        plan.push_back({row, std::move(name), std::move(caption)});
    }
    return plan;
}

}  // namespace ks_logic::shop_preview

namespace ks_logic::shop_repaint {

ks_logic::shop_preview::SlotTexts plan_shelf(const std::vector<ks_logic::shop_preview::SlotTexts>& slots) {
    if (slots.empty()) return {};
    if (slots.size() == 1) return slots.front();
    std::vector<std::string> names;
    names.reserve(slots.size());
    for (const auto& s : slots) names.push_back(s.first);
    const auto distinct = ks_logic::shop_preview::distinct_names(std::move(names));
    // The count is of different names, not slots: names A, A, B give a shared title that says 2.
    // If all names are equal, the first slot's caption stands for the whole group.
    if (distinct >= 2) return ks_logic::shop_preview::shop_title(distinct);
    return slots.front();
}

}  // namespace ks_logic::shop_repaint
