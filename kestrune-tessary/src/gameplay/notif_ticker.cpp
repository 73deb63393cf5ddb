#include "kestrune_tessary/gameplay/notif_ticker.hpp"

#include <atomic>
#include <iterator>
#include <string_view>

#include "gameplay/tweak_rows.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::notif_ticker {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::notif_ticker";

std::atomic<bool> g_done{false};

// The pass is walked in slices so that no frame pays for every item row of the five tables.
constexpr std::uint32_t kRowsPerFrame = 4000;

struct Cursor {
    std::size_t table = 0;   // the pass being walked
    std::uint32_t next = 0;  // its next index entry
    std::uint64_t walked = 0;
};
Cursor g_cursor;  // touched only on the task thread (the tick and the world-entry re-arm)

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
    std::uint32_t budget = kRowsPerFrame;
    while (g_cursor.table < std::size(kPasses)) {
        const auto& pass = kPasses[g_cursor.table];
        const auto index = param_guard::row_id_index(pass.table, repo, pass.label);
        if (!index) return;
        for (; g_cursor.next < index->count; ++g_cursor.next) {
            if (budget == 0) return;
            --budget;
            const auto e = index->entry(g_cursor.next);
            const auto row = index->file.row_at(e.row_index);
            if (!row) continue;
            tweak_rows::clear_bits(*row, pass.byte, pass.low_bit, 2);
            ++g_cursor.walked;
        }
        ++g_cursor.table;
        g_cursor.next = 0;
    }
    g_done.store(true);
    ks_base::log::info(kTarget, "notif-ticker: set showDialogCondType=0 on {} item rows (ticker-only pickups)",
                      g_cursor.walked);
    g_cursor = Cursor{};
}

void clear_latch() {
    g_done.store(false);
    g_cursor = Cursor{};
}

namespace test_support {

bool latched() { return g_done.load(); }

}  // namespace test_support

}  // namespace kestrune_tessary::notif_ticker
