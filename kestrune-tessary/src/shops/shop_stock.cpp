/*
 * Writes a configured table of infinite-stock shop rows into the host's shop rows, once per
 * arming. configure stores the table and arms the pass; apply_reroll copies it, finds each row by
 * id, writes goods, equip type and price where they differ, then zeroes nonzero stock flags. The
 * table sits behind a lock, while an atomic done flag turns later apply_reroll calls into cheap
 * early returns until configure, rearm or reset_for_seed clears it.
 */
#include "kestrune_tessary/shops/shop_stock.hpp"

#include <atomic>
#include <string_view>

#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/sync.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::shop_stock {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::shop_stock";

ks_base::Poisonable<std::optional<ShopInfiniteStock>>& table() {
    static ks_base::Poisonable<std::optional<ShopInfiniteStock>> t;
    return t;
}
std::atomic<bool> g_done{false};

// The row's index by binary search over the host's row-id index.
std::optional<param_guard::RowRef> find_row(const param_guard::RowIdIndex& index, std::uint32_t row) {
    std::uint32_t lo = 0;
    std::uint32_t hi = index.count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const auto e = index.entry(mid);
        if (e.row_id == row) return index.file.row_at(e.row_index);
        if (e.row_id < row) lo = mid + 1;
        else hi = mid;
    }
    return std::nullopt;
}

}  // namespace

void configure(ShopInfiniteStock stock) {
    // Taken before the move, since a moved-from container's size can't be relied on for the log
    // line.
    const auto count = stock.size();
    *shop_rows::lock_or_panic(table(), "shop_stock", "table") = std::move(stock);
    // Without this, a pass that finished for an earlier table would make apply_reroll return early
    // and the new one would not be written.
    g_done.store(false);
    ks_base::log::info(kTarget, "shop-stock: configured {} infinite-stock row(s) for reroll", count);
}

// Keeps the table, so the next apply_reroll checks the same rows again and rewrites those that no
// longer match.
void rearm() { g_done.store(false); }

void reset_for_seed() {
    *shop_rows::lock_or_panic(table(), "shop_stock", "table") = std::nullopt;
    g_done.store(false);
}

std::vector<RerollRow> collect_reroll_rows(const ShopInfiniteStock& t) {
    std::vector<RerollRow> rows;
    rows.reserve(t.size());
    // goods becomes a signed 32-bit value here because apply_reroll compares and writes the equip
    // id field with that type.
    for (const auto& [row, e] : t) rows.emplace_back(row, static_cast<std::int32_t>(e.goods), e.equip_type, e.price);
    return rows;
}

// Returns true when there is nothing left to do and false when the repository or row index isn't
// available yet. A false return leaves the done flag clear, so a later call starts over.
bool apply_reroll() {
    if (g_done.load()) return true;
    std::vector<RerollRow> rows;
    {
        // The lock covers just the copy; the row lookups and writes below work on the local vector
        // with the table unlocked.
        auto t = shop_rows::lock_or_panic(table(), "shop_stock", "table");
        if (!t->has_value()) return true;
        if ((*t)->empty()) {
            g_done.store(true);
            return true;
        }
        rows = collect_reroll_rows(**t);
    }
    const std::uintptr_t repo = shop_rows::repository();
    if (repo == 0) return false;
    const auto index = param_guard::row_index_shop_lineup_param(repo, "shop-stock reroll");
    if (!index) return false;

    std::vector<std::uint32_t> handled;
    std::vector<RerollRow> rerolled;
    std::uint32_t absent = 0;
    for (const auto& entry : rows) {
        const auto& [row, goods, equip_type, price] = entry;
        const auto r = find_row(*index, row);
        if (!r) {
            ++absent;
            continue;
        }
        // Recorded before the comparison, so a row whose goods, type and price already match still
        // gets its stock flag cleared below.
        handled.push_back(row);
        if (r->get<std::int32_t>(shop_rows::kEquipId) == goods && r->get<std::uint8_t>(shop_rows::kEquipType) == equip_type &&
            r->get<std::int32_t>(shop_rows::kValue) == price) {
            continue;
        }
        shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kEquipId, goods);
        shop_rows::write_field<std::uint8_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kEquipType, equip_type);
        shop_rows::write_field<std::int32_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kValue, price);
        rerolled.push_back(entry);
    }
    std::uint32_t cleared = 0;
    // A separate pass that looks each row up again by id. A row that can't be resolved is logged
    // and skipped, and does not stop the others.
    for (const auto row : handled) {
        const auto r = param_guard::row_shop_lineup_param(repo, row, "shop-flags stock-flag addr");
        if (!r) {
            ks_base::log::warn(kTarget, "shop-stock: row {} stock flag not writable", row);
            continue;
        }
        const auto old = r->get<std::uint32_t>(shop_rows::kStockFlag);
        if (old == 0) continue;
        shop_rows::write_field<std::uint32_t>(shop_rows::GameTable::ShopLineup, row, r->address, shop_rows::kStockFlag, 0);
        ++cleared;
        ks_base::log::info(kTarget, "shop-stock: row {} stock flag {} -> 0", row, old);
    }
    for (const auto& [row, goods, equip_type, price] : rerolled) {
        ks_base::log::info(kTarget, "shop-stock: row {} -> goods {} @{}", row, goods, price);
    }
    if (cleared > 0) ks_base::log::info(kTarget, "shop-stock: cleared {} stale stock flag(s)", cleared);
    if (absent > 0) {
        ks_base::log::info(kTarget,
                          "shop-stock: {} configured row(s) absent from ShopLineupParam (DLC rows on a non-DLC install?)",
                          absent);
    }
    ks_base::log::info(kTarget, "shop-stock: rerolled {} infinite-stock slot(s) to consumables (priced from the item)",
                      rerolled.size());
    // Reached even when some rows were absent: those are counted and logged, not waited for.
    g_done.store(true);
    return true;
}

namespace test_support {

std::optional<ShopInfiniteStock> last_configure() { return *table().lock_ignore_poison(); }

void reset() {
    // Clears the poison mark as well as the contents, so a test that failed while holding the lock
    // doesn't affect the next one.
    table().clear_poison();
    *table().lock_ignore_poison() = std::nullopt;
    g_done.store(false);
}

}  // namespace test_support

}  // namespace kestrune_tessary::shop_stock
