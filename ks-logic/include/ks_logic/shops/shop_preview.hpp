#pragma once
// What a merchant's check slot says in the buy menu: the slot texts (name and caption), their
// form in a message table (UTF-16 at a fixed width) and the plan of an opened shelf's repaint.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ks_logic::shop_preview {

inline constexpr std::size_t kNameWidth = 96;
inline constexpr std::size_t kCaptionWidth = 384;

using SlotTexts = std::pair<std::string, std::string>;  // (name, caption)

// A slot holding another player's item (or an own item the shop cannot sell).
SlotTexts format_caption(std::string_view item, std::string_view player, std::string_view game,
                         std::uint8_t classification);
// A slot holding a region-lock item.
SlotTexts region_unlock_caption(std::string_view item);
// A goods row shown by slots holding `count` differently named items.
SlotTexts shop_title(std::size_t count);

// "Progression", "Useful", "Filler", "Trap"; anything else reads as filler.
std::string_view classification_text(std::uint8_t classification);

// The names sorted, equal neighbours dropped, counted.
std::size_t distinct_names(std::vector<std::string> names);

// The first `width` UTF-16 units (a pair's first half at the cut dropped), zero-padded to width.
std::u16string to_fmg_text(std::string_view text, std::size_t width);
// The same cut without the padding.
std::u16string cut_units(std::u16string_view units, std::size_t width);

struct ShelfPlanEntry {
    std::uint32_t goods_row = 0;
    std::string name;
    std::string caption;
    friend bool operator==(const ShelfPlanEntry&, const ShelfPlanEntry&) = default;
};

// (goods row, name, caption) per check slot of a shelf, in walk order.
using ShelfRecord = std::tuple<std::uint32_t, std::string, std::string>;

// One entry per goods row, in order of first appearance.
std::vector<ShelfPlanEntry> build_shelf_plan(const std::vector<ShelfRecord>& records);

}  // namespace ks_logic::shop_preview

namespace ks_logic::shop_repaint {

// The texts of one goods row of a shelf from its slots' texts (at least one): one slot gives its
// own, slots with two or more distinct names the shared-row texts, else the first slot's.
ks_logic::shop_preview::SlotTexts plan_shelf(const std::vector<ks_logic::shop_preview::SlotTexts>& slots);

}  // namespace ks_logic::shop_repaint
