#include "kestrune_tessary/gameplay/notif_ticker.hpp"

#include <atomic>
#include <string_view>

#include "gameplay/tweak_rows.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "shared/log.hpp"

namespace kestrune_tessary::notif_ticker {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::notif_ticker";

std::atomic<bool> g_done{false};

struct TablePass {
    param_guard::ParamTableName table;
    std::string_view label;
    std::size_t byte;
    unsigned low_bit;
};

// showDialogCondType is two bits wide in every table, at a different place in each.
constexpr TablePass kPasses[] = {
    {param_guard::ParamTableName::EquipParamGoods, "notif-ticker goods pass", 111, 3},
    {param_guard::ParamTableName::EquipParamWeapon, "notif-ticker weapon pass", 265, 5},
    {param_guard::ParamTableName::EquipParamProtector, "notif-ticker protector pass", 227, 5},
    {param_guard::ParamTableName::EquipParamAccessory, "notif-ticker accessory pass", 64, 6},
    {param_guard::ParamTableName::EquipParamGem, "notif-ticker gem pass", 52, 4},
};

}  // namespace

void apply() {
    if (g_done.load() || game::main_player() == 0) return;
    const std::uintptr_t repo = tweak_rows::repository();
    if (repo == 0) return;
    std::uint64_t walked = 0;
    for (const auto& pass : kPasses) {
        const auto index = param_guard::row_id_index(pass.table, repo, pass.label);
        if (!index) return;
        walked += tweak_rows::for_each_row(*index, [&](std::uint32_t, const param_guard::RowRef& row) {
            tweak_rows::clear_bits(row, pass.byte, pass.low_bit, 2);
        });
    }
    g_done.store(true);
    shared::log::info(kTarget, "notif-ticker: set showDialogCondType=0 on {} item rows (ticker-only pickups)", walked);
}

void clear_latch() { g_done.store(false); }
bool latched() { return g_done.load(); }

}  // namespace kestrune_tessary::notif_ticker
