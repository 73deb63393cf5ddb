/*
 * Turns one chosen ShopLineupParam row into a Gatestone Key offer with unlimited stock. The row id
 * is kept in an atomic that configure sets and reserve_key_vendor_row reads, so configure has to
 * run first for anything to be written.
 */
#include "kestrune_tessary/checks/minibaker.hpp"

#include <atomic>

#include "checks/lot_rows.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "shops/shop_rows.hpp"

namespace kestrune_tessary::minibaker {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::minibaker";
constexpr std::string_view kLabel = "minibaker reserved row";

std::atomic<std::uint32_t> g_row{0};
std::atomic<bool> g_announced{false};

}  // namespace

void configure(std::uint32_t row) {
    g_row.store(row);
    // Re-arms the log line, so the first successful write after each configure is announced again.
    g_announced.store(false);
    if (row != 0) ks_base::log::info(kTarget, "minibaker: Gatestone Key vendor reserved on ShopLineupParam row {}", row);
}


bool reserve_key_vendor_row() {
    const std::uint32_t row_id = g_row.load();
    // Row 0 means nothing is reserved, which counts as success; false is kept for a param
    // repository or row that can't be reached.
    if (row_id == 0) return true;
    const std::uintptr_t repository = checks::detail::param_repository();
    if (repository == 0) return false;
    const auto row = param_guard::row_shop_lineup_param(repository, row_id, kLabel);
    if (!row) return false;
    // The row is the seed's: a seed change puts it back as the game had it.
    constexpr auto kTable = shop_rows::GameTable::ShopLineup;
    shop_rows::write_field<std::int32_t>(kTable, row_id, row->address, kEquipId, kGatestoneKey);
    shop_rows::write_field<std::int32_t>(kTable, row_id, row->address, kValue, kPrice);
    shop_rows::write_field<std::uint32_t>(kTable, row_id, row->address, kStockFlag, 0);
    shop_rows::write_field<std::int16_t>(kTable, row_id, row->address, kSellQuantity, -1);
    // exchange returns the old value, so repeated calls rewrite the fields but log once.
    if (!g_announced.exchange(true)) {
        ks_base::log::info(kTarget, "minibaker: row {} -> Gatestone Key (id {}) @ {} runes, unlimited stock", row_id,
                          kGatestoneKey, kPrice);
    }
    return true;
}

}  // namespace kestrune_tessary::minibaker
