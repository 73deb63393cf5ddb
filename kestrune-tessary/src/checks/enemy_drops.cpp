/*
 * Writes a configured set of goods ids into enemy item-lot rows, one id per listed slot. configure
 * stores the roll and clears the done latch; reroll copies the roll, writes it in a single call
 * and raises the latch. A false result means the params were not ready and the call should be
 * repeated. Only item ids are written, so the other fields of the rows keep their values.
 */
#include "kestrune_tessary/checks/enemy_drops.hpp"

#include <algorithm>
#include <atomic>

#include "checks/lot_rows.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::enemy_drops {

namespace {

using namespace checks::detail;
namespace pg = param_guard;

constexpr std::string_view kTarget = "kestrune_tessary::enemy_drops";
constexpr std::string_view kLabel = "enemy-drops reroll";

// An empty optional means no roll was configured; reroll treats that the same as an empty roll.
ks_base::Poisonable<std::optional<EnemyDropRoll>>& table() {
    static ks_base::Poisonable<std::optional<EnemyDropRoll>> t;
    return t;
}

std::atomic<bool> g_done{false};

// Holds the lock for the life of the returned guard and panics if an earlier holder poisoned it.
auto locked() {
    auto guard = table().lock();
    if (!guard) ks_base::panic("enemy drops: the roll table is poisoned");
    return std::move(*guard);
}

}  // namespace

void configure(EnemyDropRoll drops) {
    // Counted before the roll is moved into the table, after which drops can no longer be read.
    std::size_t slots = 0;
    for (const auto& [lot, pairs] : drops) slots += pairs.size();
    ks_base::log::info(kTarget, "enemy-drops: configured {} lot(s) / {} goods slot(s) for reroll", drops.size(), slots);
    *locked() = std::move(drops);
    // Cleared after the new roll is stored, so a pass prompted by the clear reads the new values.
    clear_latch();
}

void clear_latch() { g_done.store(false); }

// Returns a copy sorted by lot id, which fixes the order of the writes and lets reroll work
// without holding the table lock.
std::optional<std::vector<std::pair<std::uint32_t, ks_logic::slot_data::DropPairs>>> collect_reroll_slots() {
    auto guard = locked();
    if (!guard->has_value()) return std::nullopt;
    std::vector<std::pair<std::uint32_t, ks_logic::slot_data::DropPairs>> out((*guard)->begin(), (*guard)->end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

bool reroll() {
    if (g_done.load()) return true;
    const auto copy = collect_reroll_slots();
    // With nothing to write, the latch is raised so later calls skip the copy; configure lowers it
    // again.
    if (!copy || copy->empty()) {
        g_done.store(true);
        return true;
    }
    const std::uintptr_t repository = param_repository();
    if (repository == 0) return false;
    if (!pg::whole_table(pg::ParamTableName::ItemLotParam_enemy, repository, kLabel)) return false;

    std::size_t walked = 0, changed = 0, correct = 0, missing = 0;
    for (const auto& [lot, entries] : *copy) {
        const auto row = pg::row_item_lot_param_enemy(repository, lot, kLabel);
        // A missing row is counted once for the lot, not per slot, and does not keep the pass from
        // completing.
        if (!row) {
            ++missing;
            continue;
        }
        for (const auto& [slot, goods] : entries) {
            // An out-of-range slot has no valid offset in the row, so it is skipped and left out
            // of the counts.
            if (!slot_in_range(slot)) continue;
            // Compared before the write, since afterwards every slot would match. A slot holding
            // 100 with a roll of 200 counts as changed, and as already correct on a later pass.
            ++(row->get<std::int32_t>(lot_item_offset(slot)) == goods ? correct : changed);
            row->set<std::int32_t>(lot_item_offset(slot), goods);
            ++walked;
        }
    }
    ks_base::log::info(kTarget,
                      "enemy-drops: rerolled {} farmable goods slot(s) (changed {}, already-correct {}, missing rows {}; "
                      "drop rates untouched)",
                      walked, changed, correct, missing);
    g_done.store(true);
    return true;
}

namespace test_support {

std::optional<EnemyDropRoll> last_configure() { return *locked(); }

void reset() {
    *locked() = std::nullopt;
    clear_latch();
}

}  // namespace test_support

}  // namespace kestrune_tessary::enemy_drops
