/*
 * Rewrites item-lot rows in the host's param tables so that the listed check slots hand out one
 * placeholder goods item, and gives that item an icon, a name and a caption. configure stores four
 * lot tables and the placeholder id, then clears the latches. neutralise and dress_placeholder are
 * meant to be called repeatedly: false asks for another call, true means there is nothing left to
 * do for now. neutralise copies the tables into a shared walk and works through it in slices, so
 * its position and counts survive between calls. pickup_diagnostic only reads rows and logs them.
 */
#include "kestrune_tessary/checks/check_lots.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "checks/lot_rows.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::check_lots {

namespace {

namespace pg = param_guard;
using namespace checks::detail;

constexpr std::string_view kNeutraliseLabel = "check-lots neutralise pass";
constexpr std::string_view kDressLabel = "check-lots dress placeholder";
constexpr std::string_view kDiagnosticLabel = "check-lots fernleaf pickup diagnostic";
// Byte offset of the 16-bit icon id in a goods row; dress_placeholder uses it for both the source
// and the placeholder row.
constexpr std::size_t kIconOffset = 48;
// Caps the lot ids listed in the missing-rows warning; the count printed beside them is still the
// full total.
constexpr std::size_t kMissingShown = 20;
constexpr std::uint32_t kGoodsNames = 10;
constexpr std::array<std::uint32_t, 2> kGoodsCaptions{20, 24};

using Guarded = ks_base::Poisonable<std::optional<LotTable>>;

// Indexed by the numeric value of Table, so its enumerators must stay within 0 to 3. An empty
// optional means never configured, which neutralise treats differently from a configured but empty
// table.
std::array<Guarded, 4>& tables() {
    static std::array<Guarded, 4> t;
    return t;
}

// Read by the add-item hook on whatever thread the host adds items from.
std::atomic<std::uint32_t> g_placeholder{0};
// Set when a pass has finished or had nothing to write, so that later calls return before taking
// the walk mutex. Only clear_neutralise_latch lowers it.
std::atomic<bool> g_neutralised{false};
std::atomic<bool> g_dressed{false};
// A name swap that failed builds the same failing block again: it waits for the next re-arm.
std::atomic<bool> g_swap_failed{false};

// Returns the guard itself, so the table stays locked for as long as the caller keeps it. A
// poisoned lock ends in a panic because the table may be half replaced.
Guarded::Guard locked(Table table) {
    auto guard = tables()[static_cast<std::size_t>(table)].lock();
    if (!guard) ks_base::panic("check-lots: a check-lot table's lock is poisoned");
    return std::move(*guard);
}

// The temporary guard lives until the end of the statement, so the assignment happens under the
// lock.
void replace(Table table, std::optional<LotTable> lots) { *locked(table) = std::move(lots); }

// The watch-list flag of a suspect enemy lot, if it is one.
std::optional<std::uint32_t> watched_flag(std::uint32_t lot) {
    for (const auto& w : kWatchedLots) {
        if (w.lot == lot) return w.flag;
    }
    return std::nullopt;
}

// Reads slot 1 whichever slot was just rewritten, together with the row's own flag, so that it can
// be compared with the expected flag from the watch list.
void log_diag_line(std::string_view when, std::uint32_t lot, std::uint32_t flag, const pg::RowRef& row) {
    ks_base::log::warn(kTarget,
                      "check-lots DIAG {}: ItemLotParam_enemy lot {}, flag {}, slot 1 = id {} category {}; row flag {}",
                      when, lot, flag, row.get<std::int32_t>(lot_item_offset(1)),
                      row.get<std::int32_t>(lot_category_offset(1)), row.get<std::int32_t>(kLotFlagOffset));
}

struct Counts {
    std::size_t walked = 0;
    std::size_t changed = 0;
    std::size_t already_correct = 0;
};

// Rewrites one lot's listed slots to the placeholder (and goods category for non-goods slots).
void rewrite_lot(const pg::RowRef& row, const std::vector<std::uint8_t>& slots, std::uint32_t placeholder,
                 bool with_category, std::optional<std::uint32_t> diag_flag, std::uint32_t lot, Counts& counts) {
    // Row fields are read and written as signed 32-bit values, so the id is converted once here.
    const auto p = static_cast<std::int32_t>(placeholder);
    for (const std::uint8_t s : slots) {
        ++counts.walked;
        if (!slot_in_range(s)) {
            ++counts.changed;
        } else {
            // A non-goods slot counts as correct only if both id and category match. With
            // placeholder 9000, a slot holding id 9000 and category 2 counts as changed, while in
            // a goods table the same slot would be already correct.
            const bool correct = row.get<std::int32_t>(lot_item_offset(s)) == p &&
                                 (!with_category || row.get<std::int32_t>(lot_category_offset(s)) == 1);
            ++(correct ? counts.already_correct : counts.changed);
            // Written even when already correct; the comparison above only feeds the counts, so
            // repeating the pass over the same rows is harmless.
            row.set<std::int32_t>(lot_item_offset(s), p);
            if (with_category) row.set<std::int32_t>(lot_category_offset(s), 1);
        }
        if (diag_flag) log_diag_line("post-neutralise", lot, *diag_flag, row);
    }
}

// Slots one frame's slice of the neutralise pass walks (a lot without slots counts as one).
constexpr std::size_t kSlotsPerFrame = 2048;

// The neutralise pass in progress: its snapshot, where it stands and what it counted so far.
struct Walk {
    bool active = false;
    std::uint32_t placeholder = 0;
    // Order matters: 0 map goods, 1 enemy goods, 2 map non-goods, 3 enemy non-goods. neutralise
    // derives the param table and the category handling from this index.
    std::array<LotList, 4> lists;
    std::size_t table = 0;
    // The next lot to handle in the current list; it is kept when a slice ends so that the next
    // call resumes there.
    std::size_t index = 0;
    Counts counts;
    std::vector<std::uint32_t> missing;
};
Walk g_walk;
std::mutex& walk_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

LotList collect_lot_table(const LotTable& table) { return LotList(table.begin(), table.end()); }

// Copies under the table's lock and releases it on return, so the slow row work never holds a
// table lock. An unset table gives nullopt, a configured empty one gives an empty list.
std::optional<LotList> snapshot_table(Table table) {
    auto guard = locked(table);
    if (!guard->has_value()) return std::nullopt;
    return collect_lot_table(**guard);
}

void configure(LotTable map_goods_blank, LotTable enemy_goods_blank, LotTable map_non_goods,
               LotTable enemy_non_goods, std::uint32_t placeholder_row) {
    // Logged before the moves below, which would leave the sizes meaningless.
    ks_base::log::info(kTarget,
                      "check-lots: configured {} MAP + {} ENEMY goods + {} MAP + {} ENEMY non-goods check lot(s); "
                      "placeholder goods {}",
                      map_goods_blank.size(), enemy_goods_blank.size(), map_non_goods.size(), enemy_non_goods.size(),
                      placeholder_row);
    replace(Table::MapGoodsBlank, std::move(map_goods_blank));
    replace(Table::EnemyGoodsBlank, std::move(enemy_goods_blank));
    replace(Table::MapNonGoods, std::move(map_non_goods));
    replace(Table::EnemyNonGoods, std::move(enemy_non_goods));
    g_placeholder.store(placeholder_row);
    // The latches are cleared last, so a pass started because of the clearing finds all four
    // tables and the placeholder in place. Each table lock is already released here, which avoids
    // taking walk_mutex while holding one; neutralise takes them in the opposite order.
    clear_neutralise_latch();
    clear_dressing_latch();
}

std::uint32_t placeholder_goods() { return g_placeholder.load(); }

// Waits for a running slice to finish. neutralise raises the latch under the same mutex, so a pass
// that is just ending cannot overwrite this clear.
void clear_neutralise_latch() {
    // A pass in progress starts again from a fresh snapshot: the tables or the rows changed.
    std::lock_guard lock(walk_mutex());
    g_walk = Walk{};
    g_neutralised.store(false);
}

// Also lifts the block left by a failed name swap, so dress_placeholder may try the swap again.
void clear_dressing_latch() {
    g_swap_failed.store(false);
    g_dressed.store(false);
}

// Each call handles one slice and returns false until the last lot is done. For example, 3000
// single-slot lots take two calls: 2048 lots in the first, then the remaining 952 and the summary
// log.
bool neutralise() {
    if (g_neutralised.load()) return true;
    std::lock_guard walk_lock(walk_mutex());
    Walk& walk = g_walk;
    if (!walk.active) {
        const std::uint32_t placeholder = g_placeholder.load();
        // An id of zero means no placeholder is set. Raising the latch is fine because configure
        // clears it again.
        if (placeholder == 0) {
            g_neutralised.store(true);
            return true;
        }
        auto map_blank = snapshot_table(Table::MapGoodsBlank);
        auto enemy_blank = snapshot_table(Table::EnemyGoodsBlank);
        // Never configured: nothing to do yet, and a later configure must still find the latch clear.
        if (!map_blank && !enemy_blank) return true;
        walk = Walk{};
        // A table that was never set becomes an empty list, so the four fixed positions hold even
        // if only one goods table exists.
        walk.lists = {map_blank.value_or(LotList{}), enemy_blank.value_or(LotList{}),
                      snapshot_table(Table::MapNonGoods).value_or(LotList{}),
                      snapshot_table(Table::EnemyNonGoods).value_or(LotList{})};
        if (std::all_of(walk.lists.begin(), walk.lists.end(), [](const LotList& l) { return l.empty(); })) {
            g_neutralised.store(true);
            return true;
        }
        walk.placeholder = placeholder;
        walk.active = true;
    }

    const std::uintptr_t repository = param_repository();
    // The walk stays active on these early returns, so the next call continues with the same
    // snapshot and position.
    if (repository == 0) return false;
    if (!pg::whole_table(pg::ParamTableName::ItemLotParam_map, repository, kNeutraliseLabel)) return false;
    if (!pg::whole_table(pg::ParamTableName::ItemLotParam_enemy, repository, kNeutraliseLabel)) return false;

    // A frame walks a slice of the lots; a large seed takes a few frames, each well inside the
    // frame budget. Rows are looked up again on every frame: a table may be reloaded in between.
    std::size_t budget = kSlotsPerFrame;
    // The index returns to 0 only when the loop moves to the next table, not on entry, which is
    // what lets a resumed call start in the middle of a list.
    for (; walk.table < walk.lists.size(); ++walk.table, walk.index = 0) {
        const auto& list = walk.lists[walk.table];
        const bool enemy = walk.table == 1 || walk.table == 3;
        const bool non_goods = walk.table >= 2;
        for (; walk.index < list.size(); ++walk.index) {
            // Tested before the lot is touched and before the index advances, so the lot that
            // finds the budget spent is the first one of the next call.
            if (budget == 0) return false;
            const auto& [lot, slots] = list[walk.index];
            const auto row = enemy ? pg::row_item_lot_param_enemy(repository, lot, kNeutraliseLabel)
                                   : pg::row_item_lot_param_map(repository, lot, kNeutraliseLabel);
            // Charged before the row check, so missing lots use up budget too. A lot is never
            // split: with 3 left and 8 slots, all 8 are written and the inner min stops the
            // unsigned budget wrapping below zero.
            budget -= std::min(budget, std::max<std::size_t>(slots.size(), 1));
            if (!row) {
                walk.missing.push_back(lot);
                continue;
            }
            // The watch list names enemy lots, and only the enemy goods list is traced here; a map
            // lot with the same number must not match.
            const auto diag = walk.table == 1 ? watched_flag(lot) : std::nullopt;
            rewrite_lot(*row, slots, walk.placeholder, non_goods, diag, lot, walk.counts);
        }
    }

    const auto& missing = walk.missing;
    if (!missing.empty()) {
        std::vector<std::uint32_t> shown(missing.begin(),
                                         missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), kMissingShown)));
        ks_base::log::warn(kTarget, "check-lots: {} lot(s) were not found in the table the tyworld named (stale gen data?): {}",
                          missing.size(), bracketed(shown));
    }
    ks_base::log::info(kTarget,
                      "check-lots: wrote {} MAP + {} ENEMY goods-blank, {} MAP + {} ENEMY non-goods repoint lot(s) ({} "
                      "missing from the named table)",
                      walk.lists[0].size(), walk.lists[1].size(), walk.lists[2].size(), walk.lists[3].size(),
                      missing.size());
    ks_base::log::info(kTarget,
                      "check-lots: neutralised {} check slot(s) -> goods placeholder {} (changed {}, already-correct {}, "
                      "missing rows {}); non-goods slots are REPOINTED (id + category) now that the category travels "
                      "with the id -- never emptied, because the pickup IS the check",
                      walk.counts.walked, walk.placeholder, walk.counts.changed, walk.counts.already_correct,
                      missing.size());
    // Drops the snapshot and marks the walk inactive, so the next pass after a clear takes new
    // copies.
    walk = Walk{};
    g_neutralised.store(true);
    return true;
}

bool dress_placeholder() {
    const std::uint32_t placeholder = g_placeholder.load();
    // A zero placeholder reports true without raising the latch, so a later configure needs
    // nothing more to start the dressing.
    if (g_dressed.load() || placeholder == 0) return true;
    if (g_swap_failed.load()) return false;
    const std::uintptr_t repository = param_repository();
    if (repository == 0) return false;
    // Both rows are looked up before anything is written; if either is unavailable the call
    // returns false and can be repeated.
    const auto source = pg::row_equip_param_goods(repository, kIconSourceRow, kDressLabel);
    if (!source) return false;
    const auto icon = source->get<std::uint16_t>(kIconOffset);
    const auto target = pg::row_equip_param_goods(repository, placeholder, kDressLabel);
    if (!target) return false;
    if (target->get<std::uint16_t>(kIconOffset) != icon) target->set<std::uint16_t>(kIconOffset, icon);

    using fmg_inject::FmgEntry;
    const FmgEntry name{placeholder, ks_logic::fmg_groups::text_to_utf16(kPlaceholderName)};
    // The name swap decides whether dressing succeeded. On failure the icon is already written,
    // which a repeat tolerates because it writes the icon only if it differs.
    if (!fmg_inject::extend_swap(kGoodsNames, std::span(&name, 1))) {
        g_swap_failed.store(true);
        return false;
    }
    const FmgEntry caption{placeholder, ks_logic::fmg_groups::text_to_utf16(kPlaceholderCaption)};
    for (const std::uint32_t category : kGoodsCaptions) fmg_inject::extend_swap(category, std::span(&caption, 1));

    ks_base::log::info(kTarget, "check-lots: placeholder {} dressed (TY flower iconId {} + GoodsName)", placeholder, icon);
    g_dressed.store(true);
    return true;
}

void pickup_diagnostic(std::uint32_t item_id) {
    // Ignores the top four bits, so ids that differ only there match: 0x40001234 and 0x1234 both
    // compare as 0x1234.
    if ((item_id & 0x0FFFFFFFu) != kWatchedGoods) return;
    const std::uintptr_t repository = param_repository();
    if (repository == 0) {
        ks_base::log::warn(kTarget,
                          "check-lots DIAG pickup: Pale Fernleaf [2] ({:#x}) reached AddItemFunc, but the param "
                          "repository was unavailable",
                          item_id);
        return;
    }
    ks_base::log::warn(kTarget, "check-lots DIAG pickup: Pale Fernleaf [2] ({:#x}) reached AddItemFunc; reading suspect enemy lots",
                      item_id);
    for (const auto& w : kWatchedLots) {
        if (const auto row = pg::row_item_lot_param_enemy(repository, w.lot, kDiagnosticLabel)) {
            log_diag_line("at-pickup", w.lot, w.flag, *row);
        } else {
            ks_base::log::warn(kTarget, "check-lots DIAG at-pickup: ItemLotParam_enemy lot {} unavailable", w.lot);
        }
    }
}

namespace test_support {

// Gives a result only if all four tables are set. The pointer array must follow the numeric order
// of Table, since the loop index is cast to it.
std::optional<Configuration> configured() {
    Configuration c;
    LotTable* out[4] = {&c.map_goods_blank, &c.enemy_goods_blank, &c.map_non_goods, &c.enemy_non_goods};
    for (int i = 0; i < 4; ++i) {
        auto guard = locked(static_cast<Table>(i));
        if (!guard->has_value()) return std::nullopt;
        *out[i] = **guard;
    }
    c.placeholder_row = g_placeholder.load();
    return c;
}

// Puts the tables back to unset rather than empty, so neutralise again behaves as if configure had
// never run.
void reset() {
    for (int i = 0; i < 4; ++i) replace(static_cast<Table>(i), std::nullopt);
    g_placeholder.store(0);
    clear_neutralise_latch();
    clear_dressing_latch();
}

}  // namespace test_support

}  // namespace kestrune_tessary::check_lots
