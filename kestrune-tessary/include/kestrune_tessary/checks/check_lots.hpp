#pragma once
// The check lots: item lots that stand for location checks. Their listed slots are rewritten to
// one placeholder goods row, so that a pickup still fires (the game sets the lot's acquisition
// flag, which reports the check) while the add-item hook drops the placeholder: the real item
// comes from the multiworld. A slot is never emptied: an empty lot pays nothing and never sets
// its flag, so the check would never fire.
//
// The placeholder row is dressed with the framework's icon, a name and a caption, and a fixed
// diagnostic watches one goods item whose pickups touched two suspect enemy lots.
//
// Both passes run on the host's task thread on every in-world frame and latch once done; the
// core clears the latches at configure, at each world entry and twice after it, because the host
// may reload its tables some time after a world load.
//
// Log target: "kestrune_tessary::check_lots".

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune_tessary::check_lots {

inline constexpr std::string_view kTarget = "kestrune_tessary::check_lots";

// Lot id -> the lot's slot numbers (1..8 name a slot; other numbers are counted, never written).
using LotTable = std::unordered_map<std::uint32_t, std::vector<std::uint8_t>>;
// A table's entries as copied out, in the table's own order.
using LotList = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// The four tables, in the order the neutralise pass walks them.
enum class Table : std::uint8_t {
    MapGoodsBlank,    // ItemLotParam_map, slots already holding goods: item id only
    EnemyGoodsBlank,  // ItemLotParam_enemy, the same
    MapNonGoods,      // ItemLotParam_map, slots holding other items: item id and category
    EnemyNonGoods,    // ItemLotParam_enemy, the same
};

// The goods row the placeholder dressing copies its icon from.
inline constexpr std::uint32_t kIconSourceRow = 2040;
// The goods item the pickup diagnostic watches, and the enemy lots it reads (with the flags the
// watch list records for them).
inline constexpr std::uint32_t kWatchedGoods = 10911;
struct WatchedLot {
    std::uint32_t lot;
    std::uint32_t flag;
};
inline constexpr WatchedLot kWatchedLots[2] = {{402022011, 1035417980}, {402022001, 1035417990}};

inline constexpr std::string_view kPlaceholderName = "Tessary Item";
inline constexpr std::string_view kPlaceholderCaption =
    "A check. What it really holds is decided by the multiworld -- it is on its way to you.";

// Replaces the four tables (each now configured, possibly empty) and the placeholder goods row
// (0: none, the module is off), and clears both latches.
void configure(LotTable map_goods_blank, LotTable enemy_goods_blank, LotTable map_non_goods,
               LotTable enemy_non_goods, std::uint32_t placeholder_row);

// The configured placeholder goods row; 0 when none. Safe on any thread.
std::uint32_t placeholder_goods();

// The rewrite pass: true when done or when there is nothing to do, false when it must run again.
// One call walks at most a frame's slice of the lots (2048 slots); a large seed's pass goes on
// over the next calls and logs its counts when the last lot is written.
bool neutralise();
// The dressing pass, same convention.
bool dress_placeholder();
// Called by the add-item hook with the full id of every item the game is about to add.
void pickup_diagnostic(std::uint32_t item_id);

// A copy of one table; none while it was never configured.
std::optional<LotList> snapshot_table(Table table);
// The copy itself (made under the table's lock).
LotList collect_lot_table(const LotTable& table);

// The latches' clearing, offered to the core's re-arms. Clearing the dressing latch also lets a
// dressing whose name swap failed try again.
void clear_neutralise_latch();
void clear_dressing_latch();

namespace test_support {
struct Configuration {
    LotTable map_goods_blank;
    LotTable enemy_goods_blank;
    LotTable map_non_goods;
    LotTable enemy_non_goods;
    std::uint32_t placeholder_row = 0;
};
// What the last configure call installed; nothing before the first (or after reset).
std::optional<Configuration> configured();
// Back to never configured, latches clear.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::check_lots
