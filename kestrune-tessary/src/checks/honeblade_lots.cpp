/*
 * Writes a new getItemFlagId into each configured map item-lot row that can be found. configure
 * stores the list and opens the latch; apply_repoint does the writing and closes the latch, after
 * which further calls return true at once. It returns false, with the latch still open, while the
 * parameter repository or the lot table is not ready, so the caller can try again.
 */
#include "kestrune_tessary/checks/honeblade_lots.hpp"

#include <atomic>

#include "checks/lot_rows.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::honeblade_lots {

namespace {

using namespace checks::detail;
namespace pg = param_guard;

constexpr std::string_view kTarget = "kestrune_tessary::honeblade_lots";
constexpr std::string_view kLabel = "honeblade-lots repoint";

ks_base::Poisonable<std::vector<ks_logic::items::HonebladeRepoint>>& state() {
    static ks_base::Poisonable<std::vector<ks_logic::items::HonebladeRepoint>> repoints;
    return repoints;
}

std::atomic<bool> g_done{false};

}  // namespace

void configure(std::vector<ks_logic::items::HonebladeRepoint> repoints) {
    const std::size_t n = repoints.size();
    {
        auto guard = state().lock();
        if (!guard) ks_base::panic("honeblade lots: the repoint list is poisoned");
        **guard = std::move(repoints);
    }
    // The new list goes in before the latch opens, so an apply_repoint that finds it open because
    // of this call reads the new list and not the old one.
    clear_latch();
    if (n != 0) {
        ks_base::log::info(kTarget, "honeblade-lots: configured {} getItemFlagId repoint(s) (check split off the affinity flag)",
                          n);
    }
}

std::vector<ks_logic::items::HonebladeRepoint> configured() {
    auto guard = state().lock();
    if (!guard) ks_base::panic("honeblade lots: the repoint list is poisoned");
    return **guard;
}

void clear_latch() { g_done.store(false); }

bool apply_repoint() {
    if (g_done.load()) return true;
    // Works on a copy, so the list's lock is not held while rows are looked up and written.
    const auto repoints = configured();
    if (repoints.empty()) {
        g_done.store(true);
        return true;
    }
    const std::uintptr_t repository = param_repository();
    if (repository == 0) return false;
    if (!pg::whole_table(pg::ParamTableName::ItemLotParam_map, repository, kLabel)) return false;

    std::size_t repointed = 0, changed = 0, correct = 0;
    std::vector<std::uint32_t> missing;
    for (const auto& r : repoints) {
        const auto row = pg::row_item_lot_param_map(repository, r.lot_row, kLabel);
        if (!row) {
            missing.push_back(r.lot_row);
            continue;
        }
        const auto flag = static_cast<std::int32_t>(r.get_item_flag);
        // The comparison must come before the write, which would make each row look already
        // correct. With 10 repoints, 1 row missing and 3 already right, the log shows 9/10
        // repointed, changed 6, already-correct 3.
        ++(row->get<std::int32_t>(kLotFlagOffset) == flag ? correct : changed);
        row->set<std::int32_t>(kLotFlagOffset, flag);
        ++repointed;
    }
    if (!missing.empty()) {
        ks_base::log::warn(kTarget,
                          "honeblade-lots: {} lot(s) not found in ItemLotParam_map {} -- their checks still poll the "
                          "REPOINTED flag, which nothing will now set: those locations cannot fire until this resolves "
                          "(stale table?)",
                          missing.size(), bracketed(missing));
    }
    ks_base::log::info(kTarget,
                      "honeblade-lots: repointed getItemFlagId on {}/{} honeblade check lot(s) (changed {}, "
                      "already-correct {}, missing rows {})",
                      repointed, repoints.size(), changed, correct, missing.size());
    // Missing rows do not keep the latch open: they are reported once and tried again only after
    // configure or clear_latch.
    g_done.store(true);
    return true;
}

}  // namespace kestrune_tessary::honeblade_lots
