/*
 * Lowers what regular weapon upgrades cost by capping the stone counts in the host's material
 * table. configure stores the cap, and flatten_regular_upgrades may then be called repeatedly: it
 * returns at once when the cap is off or already applied, and waits for the player and the
 * parameter repository. Two atomics link the calls, the wanted cap and the last one applied.
 */
#include "kestrune_tessary/gameplay/upgrade_cost.hpp"

#include <atomic>
#include <string_view>

#include "gameplay/tweak_rows.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_logic/gameplay/upgrade_cost.hpp"
#include "ks_logic/host/param_guard.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::upgrade_cost {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::upgrade_cost";
constexpr std::size_t kMaterialIds = 0;   // six i32 material ids, 4 bytes apart
constexpr std::size_t kMaterialCounts = 32;  // six i8 counts

std::atomic<std::int32_t> g_cap{0};
// The cap of the last completed pass, or -1 when a pass is due. A pass needs a cap above 0, so -1
// cannot match one.
std::atomic<std::int32_t> g_applied{-1};

}  // namespace

void configure(std::int64_t value) {
    const auto cap = ks_logic::upgrade_cost::clamp_cap(value);
    g_cap.store(cap);
    // Forces a new pass even if the cap is the same as before. Counts lowered by an earlier pass
    // are not put back.
    g_applied.store(-1);
    if (value <= 0) {
        ks_base::log::info(kTarget, "flatten_regular_upgrades: off");
    } else {
        ks_base::log::info(kTarget, "flatten_regular_upgrades: ON (cap regular steps at {} stone(s)/level)", cap);
    }
}

void flatten_regular_upgrades() {
    const std::int32_t cap = g_cap.load();
    if (cap <= 0 || g_applied.load() == cap) return;
    if (game::main_player() == 0) return;
    const std::uintptr_t repo = tweak_rows::repository();
    if (repo == 0) return;
    const auto index = param_guard::row_index_equip_mtrl_set_param(repo, "flatten_regular_upgrades");
    if (!index) return;
    ks_logic::param_guard::ParamPassCounts counts;
    std::uint32_t slots_changed = 0;
    counts.walked = tweak_rows::for_each_row(*index, [&](std::uint32_t id, const param_guard::RowRef& row) {
        bool row_changed = false;
        for (std::size_t slot = 0; slot < 6; ++slot) {
            const auto material = row.get<std::int32_t>(kMaterialIds + 4 * slot);
            const auto count = row.get<std::int8_t>(kMaterialCounts + slot);
            if (!ks_logic::upgrade_cost::should_clamp(material, count, cap)) continue;
            // Only the count changes, never the material id: at a cap of 3, a slot that qualifies
            // with 8 stones is written as 3.
            row.set<std::int8_t>(kMaterialCounts + slot, static_cast<std::int8_t>(cap));
            ks_base::log::info(kTarget, "flatten: mtrlset {} item_num{:02} {} -> {} (stone {})", id, slot + 1, count,
                              cap, material);
            ++slots_changed;
            row_changed = true;
        }
        // A row counts once however many of its slots changed; rows with nothing to clamp count as
        // already correct.
        if (row_changed) ++counts.changed;
        else ++counts.already_correct;
    });
    // Without any readable row the cap is not marked as applied, so the next call tries again.
    if (counts.walked == 0) {
        ks_base::log::info(kTarget, "{}", ks_logic::param_guard::pass_summary("flatten_regular_upgrades", counts));
        return;
    }
    g_applied.store(cap);
    ks_base::log::info(kTarget, "flatten_regular_upgrades: clamped {} regular-stone material slot(s) to {} ({})",
                      slots_changed, cap, ks_logic::param_guard::pass_summary("rows", counts));
}

// Makes the next flatten call walk the table again with the same cap, for a table that may hold
// the host's own counts once more.
void rearm() { g_applied.store(-1); }

namespace test_support {

std::int32_t cap() { return g_cap.load(); }
std::int32_t applied_cap() { return g_applied.load(); }

}  // namespace test_support

}  // namespace kestrune_tessary::upgrade_cost
