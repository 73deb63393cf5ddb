#include "kestrune_tessary/checks/check_lots.hpp"

#include <atomic>
#include <mutex>

#include "shared/log.hpp"

namespace kestrune_tessary::check_lots {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::check_lots";

struct Table {
    std::mutex mutex;
    LotTable lots;
};

Table g_tables[4];
// Read by the add-item hook on whatever thread the host adds items from.
std::atomic<std::uint32_t> g_placeholder{0};
std::atomic<bool> g_configured{false};

void replace(Table& table, LotTable lots) {
    std::lock_guard lock(table.mutex);
    table.lots = std::move(lots);
}

}  // namespace

void configure(LotTable map_goods_blank, LotTable enemy_goods_blank, LotTable map_non_goods,
               LotTable enemy_non_goods, std::uint32_t placeholder_row) {
    shared::log::info(kTarget,
                      "check-lots: configured {} MAP + {} ENEMY goods + {} MAP + {} ENEMY non-goods check lot(s); "
                      "placeholder goods {}",
                      map_goods_blank.size(), enemy_goods_blank.size(), map_non_goods.size(), enemy_non_goods.size(),
                      placeholder_row);
    replace(g_tables[0], std::move(map_goods_blank));
    replace(g_tables[1], std::move(enemy_goods_blank));
    replace(g_tables[2], std::move(map_non_goods));
    replace(g_tables[3], std::move(enemy_non_goods));
    g_placeholder.store(placeholder_row);
    g_configured.store(true);
}

std::uint32_t placeholder_goods() { return g_placeholder.load(); }

namespace test_support {

std::optional<Configuration> configured() {
    if (!g_configured.load()) return std::nullopt;
    Configuration c;
    LotTable* out[4] = {&c.map_goods_blank, &c.enemy_goods_blank, &c.map_non_goods, &c.enemy_non_goods};
    for (int i = 0; i < 4; ++i) {
        std::lock_guard lock(g_tables[i].mutex);
        *out[i] = g_tables[i].lots;
    }
    c.placeholder_row = g_placeholder.load();
    return c;
}

void reset() {
    for (auto& table : g_tables) replace(table, {});
    g_placeholder.store(0);
    g_configured.store(false);
}

}  // namespace test_support

}  // namespace kestrune_tessary::check_lots
