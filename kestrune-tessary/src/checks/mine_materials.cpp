/*
 * Replaces the first item of configured map item lots with the goods chosen for them. configure
 * stores the table and opens the latch; reroll copies the table, writes the rows and closes the
 * latch, so that later calls return true at once. While the repository or the lot table is not
 * ready, reroll returns false and leaves the latch open for another try.
 */
#include "kestrune_tessary/checks/mine_materials.hpp"

#include <algorithm>
#include <atomic>

#include "checks/lot_rows.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::mine_materials {

namespace {

using namespace checks::detail;
namespace pg = param_guard;

constexpr std::string_view kTarget = "kestrune_tessary::mine_materials";
constexpr std::string_view kLabel = "mine-material reroll";

ks_base::Poisonable<std::optional<MineMaterialRoll>>& table() {
    static ks_base::Poisonable<std::optional<MineMaterialRoll>> t;
    return t;
}

std::atomic<bool> g_done{false};

// Hands the caller the lock guard itself, so the table stays locked for as long as that guard
// lives; for a temporary, that is until the end of the statement.
auto locked() {
    auto guard = table().lock();
    if (!guard) ks_base::panic("mine materials: the roll table is poisoned");
    return std::move(*guard);
}

}  // namespace

void configure(MineMaterialRoll rolls) {
    ks_base::log::info(kTarget, "mine-materials: configured {} repeatable map lot(s) for reroll", rolls.size());
    *locked() = std::move(rolls);
    clear_latch();
}

void clear_latch() { g_done.store(false); }

bool reroll() {
    if (g_done.load()) return true;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> copy;
    {
        auto guard = locked();
        if (guard->has_value()) copy.assign((*guard)->begin(), (*guard)->end());
    }
    if (copy.empty()) {
        g_done.store(true);
        return true;
    }
    std::sort(copy.begin(), copy.end());
    const std::uintptr_t repository = param_repository();
    if (repository == 0) return false;
    if (!pg::whole_table(pg::ParamTableName::ItemLotParam_map, repository, kLabel)) return false;

    std::size_t rerolled = 0;
    for (const auto& [lot, goods] : copy) {
        const auto row = pg::row_item_lot_param_map(repository, lot, kLabel);
        // A row that is not found is skipped without a warning here; it shows as a gap between the
        // two log lines, such as 12 configured and 11 rerolled.
        if (!row) continue;
        row->set<std::int32_t>(lot_item_offset(1), static_cast<std::int32_t>(goods));
        ++rerolled;
    }
    ks_base::log::info(kTarget, "mine-materials: rerolled {} repeatable map lot(s) (quantity/flags/respawn untouched)",
                      rerolled);
    g_done.store(true);
    return true;
}

namespace test_support {

std::optional<MineMaterialRoll> last_configure() { return *locked(); }

void reset() {
    *locked() = std::nullopt;
    clear_latch();
}

}  // namespace test_support

}  // namespace kestrune_tessary::mine_materials
