#include "kestrune_tessary/checks/minibaker.hpp"

#include <atomic>

#include "checks/lot_rows.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "shared/log.hpp"

namespace kestrune_tessary::minibaker {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::minibaker";
constexpr std::string_view kLabel = "minibaker reserved row";

std::atomic<std::uint32_t> g_row{0};
std::atomic<bool> g_announced{false};

}  // namespace

void configure(std::uint32_t row) {
    g_row.store(row);
    g_announced.store(false);
    if (row != 0) shared::log::info(kTarget, "minibaker: Gatestone Key vendor reserved on ShopLineupParam row {}", row);
}

std::uint32_t vendor_row() { return g_row.load(); }

bool reserve_key_vendor_row() {
    const std::uint32_t row_id = g_row.load();
    if (row_id == 0) return true;
    const std::uintptr_t repository = checks::detail::param_repository();
    if (repository == 0) return false;
    const auto row = param_guard::row_shop_lineup_param(repository, row_id, kLabel);
    if (!row) return false;
    row->set<std::int32_t>(kEquipId, kGatestoneKey);
    row->set<std::int32_t>(kValue, kPrice);
    row->set<std::uint32_t>(kStockFlag, 0);
    row->set<std::int16_t>(kSellQuantity, -1);
    if (!g_announced.exchange(true)) {
        shared::log::info(kTarget, "minibaker: row {} -> Gatestone Key (id {}) @ {} runes, unlimited stock", row_id,
                          kGatestoneKey, kPrice);
    }
    return true;
}

}  // namespace kestrune_tessary::minibaker
