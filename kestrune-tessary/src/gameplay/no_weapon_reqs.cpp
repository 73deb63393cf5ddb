/*
 * Zeroes fixed byte offsets in the weapon and spell parameter rows, one full pass per latch. apply
 * may be called repeatedly: it returns early until the switch is on, a main player exists and both
 * tables can be indexed, and after the pass the latch keeps it idle. clear_latch allows another
 * pass; switching off does not bring the old bytes back.
 */
#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"

#include <atomic>
#include <span>
#include <string_view>

#include "gameplay/tweak_rows.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::no_weapon_reqs {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::no_weapon_reqs";
constexpr std::string_view kLabel = "no_weapon_requirements";
constexpr std::size_t kWeaponBytes[] = {242, 243, 244, 245, 405};
constexpr std::size_t kSpellBytes[] = {34, 35, 14};

std::atomic<bool> g_on{false};
std::atomic<bool> g_done{false};

void zero(const param_guard::RowRef& row, std::span<const std::size_t> bytes) {
    // Bytes that are already zero are not written again, so repeating the pass over rows that are
    // still zeroed costs reads alone.
    for (const auto b : bytes) {
        if (row.get<std::uint8_t>(b) != 0) row.set<std::uint8_t>(b, 0);
    }
}

}  // namespace

void set_enabled(bool on) { g_on.store(on); }

void apply() {
    if (!g_on.load() || g_done.load() || game::main_player() == 0) return;
    const std::uintptr_t repo = tweak_rows::repository();
    if (repo == 0) return;
    // Both indexes are obtained before the first write, so a missing spell table also holds back
    // the weapon rows.
    const auto weapons = param_guard::row_index_equip_param_weapon(repo, kLabel);
    if (!weapons) return;
    const auto spells = param_guard::row_index_magic(repo, kLabel);
    if (!spells) return;
    const auto weapon_rows =
        tweak_rows::for_each_row(*weapons, [](std::uint32_t, const param_guard::RowRef& row) { zero(row, kWeaponBytes); });
    const auto spell_rows =
        tweak_rows::for_each_row(*spells, [](std::uint32_t, const param_guard::RowRef& row) { zero(row, kSpellBytes); });
    g_done.store(true);
    ks_base::log::info(kTarget, "no_weapon_requirements: zeroed {} weapon rows + {} spell rows", weapon_rows, spell_rows);
}

void clear_latch() { g_done.store(false); }

namespace test_support {

bool enabled() { return g_on.load(); }
bool latched() { return g_done.load(); }

}  // namespace test_support

}  // namespace kestrune_tessary::no_weapon_reqs
