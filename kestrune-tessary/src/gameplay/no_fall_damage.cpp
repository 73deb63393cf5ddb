/*
 * Keeps one SpEffect with a zeroed fall damage rate on the main player while the switch is on. A
 * tick first zeroes the rate in the parameter row, once per latch, then adds the effect if the
 * player does not carry it. Switching off stops the ticks but takes back neither the row value nor
 * the effect.
 */
#include "kestrune_tessary/gameplay/no_fall_damage.hpp"

#include <atomic>
#include <string_view>

#include "gameplay/tweak_rows.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::no_fall_damage {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::no_fall_damage";

std::atomic<bool> g_on{false};
std::atomic<bool> g_written{false};

}  // namespace

void set_enabled(bool on) { g_on.store(on); }
bool enabled() { return g_on.load(); }

void tick() {
    if (!g_on.load()) return;
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;
    // The latch closes after the write, so a repository or row that is not there yet means another
    // try next tick.
    if (!g_written.load()) {
        const std::uintptr_t repo = tweak_rows::repository();
        if (repo == 0) return;
        const auto row = param_guard::row_sp_effect_param(repo, kSpEffect, "no_fall_damage");
        if (!row) return;
        row->set<float>(kFallDamageRate, 0.0f);
        g_written.store(true);
        ks_base::log::info(kTarget, "no_fall_damage: SpEffect {} fallDamageRate -> 0", kSpEffect);
    }
    if (chr_set::hp(player) <= 0) return;
    if (!tweak_rows::player_carries(player, kSpEffect)) chr_set::add_speffect(player, kSpEffect);
}

void clear_latch() { g_written.store(false); }

namespace test_support {

bool row_written() { return g_written.load(); }

}  // namespace test_support

}  // namespace kestrune_tessary::no_fall_damage
