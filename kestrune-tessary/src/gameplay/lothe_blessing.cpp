/*
 * Works out the blessing level owed from the mode, the fragment count and the floor of the
 * player's region, and applies it. The tick overload with an argument only stores the count; the
 * one without does the work, at most once a second. In modes 1 and 2 it writes multipliers into a
 * clone effect row and makes the player carry that row, then in all non-zero modes it raises the
 * host's own level. The synced target and active levels are cached so that the row is rewritten
 * only on a change, and -1 in them forces a rewrite.
 */
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_logic/gameplay/lothe_blessing.hpp"
#include "platform/host/host.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::lothe_blessing {

namespace {

namespace lb = ks_logic::lothe_blessing;
namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::lothe_blessing";
constexpr std::string_view kUpgradesTarget = "kestrune_tessary::upgrades";

std::atomic<std::uint32_t> g_fragments{0};
std::atomic<std::int32_t> g_cap{0};
std::atomic<std::int32_t> g_synced_target{-1};
std::atomic<std::int32_t> g_synced_active{-1};
std::atomic<std::int32_t> g_announced{-1};
// A sync landed in this process: an owed level at or below the host's rung then neutralises the
// clone row rather than leaving the old top-up over the host's own rung.
std::atomic<bool> g_ever_synced{false};
std::atomic<bool> g_base_logged{false};

std::mutex g_floor_mutex;
std::vector<FloorRow> g_floor_rows;
std::mutex g_run_mutex;
std::optional<std::uint64_t> g_last_run_ms;

std::uintptr_t repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

std::uint64_t now_ms() {
    const auto since = platform::host::current().clock().now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Both ends of a row's range are inclusive and the first match wins, so the order of overlapping
// rows matters. An unknown region or no match gives a floor of 0.
std::int32_t floor_level() {
    // The seed writes its floors in folded ids.
    const auto region = kestrune_tessary::region::folded_main_player_region();
    if (!region) return 0;
    const auto r = static_cast<std::int32_t>(*region);
    std::lock_guard l(g_floor_mutex);
    for (const auto& row : g_floor_rows) {
        if (row.lo <= r && r <= row.hi) return row.level;
    }
    return 0;
}

void write_clone(const param_guard::RowRef& row, float attack, float cut) {
    // Fills ten consecutive floats, at offsets 0 to 36 from kAttackFirst. The cut values are seven
    // in a row plus one with an offset of its own.
    for (std::size_t i = 0; i < 10; ++i) row.set<float>(kAttackFirst + 4 * i, attack);
    for (std::size_t i = 0; i < 7; ++i) row.set<float>(kCutFirst + 4 * i, cut);
    row.set<float>(kCutLast, cut);
    row.set<float>(kDuration, -1.0f);
}

// The ladder step of the fragment modes; the toast of a change.
std::optional<std::string> ladder_step(std::int32_t level) {
    const std::int32_t t = lb::clamp_to_cap(level, g_cap.load());
    const std::uintptr_t repo = repository();
    if (repo == 0) return std::nullopt;
    auto common = param_guard::row_game_system_common_param(repo, 0, "lothe_blessing");
    if (!common) return std::nullopt;
    const auto base = common->get<std::int32_t>(kLadderBase);
    if (base <= 0) return std::nullopt;
    if (!g_base_logged.exchange(true)) {
        ks_base::log::info(kTarget,
                          "lothe_blessing: ladder base = {} (GameSystemCommonParam[0].baseLotheBlessingSpEffectId), "
                          "clone row = {}",
                          base, kCloneRow);
    }
    const std::uintptr_t player = game::main_player();
    if (player == 0 || chr_set::hp(player) <= 0) return std::nullopt;
    std::int32_t active = 0;
    bool found_active = false;
    bool carries_clone = false;
    chr_set::for_each_speffect(player, [&](std::uint32_t id) {
        const auto signed_id = static_cast<std::int64_t>(id);
        // The first effect within base to base + 20 tells the host's rung: with a base of 1000,
        // effect 1007 means 7, and no match leaves 0. The 64-bit arithmetic keeps large ids
        // positive and the upper bound from overflowing.
        if (!found_active && signed_id >= base && signed_id <= std::int64_t{base} + 20) {
            active = static_cast<std::int32_t>(signed_id - base);
            found_active = true;
        }
        if (id == kCloneRow) carries_clone = true;
    });
    if (t != g_synced_target.load() || active != g_synced_active.load()) {
        // On failure the cached pair stays as it was, so the next run tries again, and the clone
        // row is not put on the player.
        if (!sync_row(base, t, active)) return std::nullopt;
        g_synced_target.store(t);
        g_synced_active.store(active);
    }
    // The effect is added only when the player lacks it, as this step comes round about every
    // second.
    if (!carries_clone) {
        chr_set::add_speffect(player, kCloneRow);
        ks_base::log::info(kTarget, "lothe_blessing: applied clone row {} (level {})", kCloneRow, t);
    }
    auto text = lb::change_text(g_announced.load(), t);
    // Moves only when a text was produced, so a change is handed to the caller once.
    if (text) g_announced.store(t);
    return text;
}

void host_level_step(std::int32_t level) {
    // Limited by the ceiling alone; the configured cap applies to ladder_step and not here.
    const std::int32_t u = std::clamp(level, 0, lb::kLevelCeiling);
    const std::uintptr_t data = game::player_game_data();
    if (data == 0) return;
    const auto old = mem::read<std::uint8_t>(data + game::kPlayerDataBlessingLevel);
    // Only ever raises the stored level, so a lower result leaves the host's value standing.
    if (old >= u) return;
    mem::write<std::uint8_t>(data + game::kPlayerDataBlessingLevel, static_cast<std::uint8_t>(u));
    ks_base::log::info(kUpgradesTarget,
                      "global_lothe_blessing: frags={} -> blessing level {} (PlayerGameData.lothewood_blessing, was {})",
                      g_fragments.load(), u, old);
}

}  // namespace

void tick(std::uint32_t fragments) { g_fragments.store(fragments); }

void configure(std::int32_t cap) {
    g_cap.store(cap);
    g_synced_target.store(-1);
    g_synced_active.store(-1);
    // Forgetting the announced level as well sets this apart from reset_synced_pair, which only
    // forces the row to be written again.
    g_announced.store(-1);
}

void set_floor_rows(std::vector<FloorRow> rows) {
    std::lock_guard l(g_floor_mutex);
    g_floor_rows = std::move(rows);
}

void reset_synced_pair() {
    g_synced_target.store(-1);
    g_synced_active.store(-1);
}

// Compares the attack rate of the owed rung with that of the rung the host has active. Returning
// true lets ladder_step cache the pair; false means that nothing was written.
bool sync_row(std::int32_t base, std::int32_t target, std::int32_t active) {
    const std::uintptr_t repo = repository();
    if (repo == 0) return false;
    constexpr std::string_view kLabel = "lothe_blessing sync";
    auto owed = param_guard::row_sp_effect_param(repo, static_cast<std::uint32_t>(base + target), kLabel);
    auto held = param_guard::row_sp_effect_param(repo, static_cast<std::uint32_t>(base + active), kLabel);
    if (!owed || !held) return false;
    auto clone = param_guard::row_sp_effect_param(repo, kCloneRow, kLabel);
    auto pair = lb::clone_multipliers(owed->get<float>(kRungAttack), held->get<float>(kRungAttack), clone.has_value());
    if (!pair) {
        // Nothing owed above the host's own rung: a row that topped up before goes neutral, one
        // never written stays as the host has it.
        if (!clone || !g_ever_synced.load()) return false;
        // Multipliers of 1 change nothing, which cancels an earlier top-up once the host's own
        // rung has caught up.
        pair = std::pair{1.0f, 1.0f};
    }
    write_clone(*clone, pair->first, pair->second);
    g_ever_synced.store(true);
    ks_base::log::info(kTarget, "lothe_blessing: row {} <- level {} over active {} (attack x{:.4f}, cut x{:.4f})",
                      kCloneRow, target, active, pair->first, pair->second);
    return true;
}

std::optional<std::string> tick() {
    const std::uint32_t mode = upgrades::global_blessing_level();
    if (mode == 0 || game::main_player() == 0) return std::nullopt;
    {
        const std::uint64_t now = now_ms();
        std::lock_guard l(g_run_mutex);
        // After a run at 5000 ms, a call at 5999 returns early and one at 6000 goes ahead. The
        // time is stored before the work, so a run that fails also waits out its second.
        if (g_last_run_ms && now - *g_last_run_ms < 1000) return std::nullopt;
        g_last_run_ms = now;
    }
    const auto level = lb::blessing_level(mode, g_fragments.load(), floor_level());
    if (!level) return std::nullopt;
    std::optional<std::string> text;
    // Other non-zero modes skip the clone row, produce no text and only raise the host's level.
    if (mode == 1 || mode == 2) text = ladder_step(*level);
    host_level_step(*level);
    return text;
}

void reset_for_test() {
    configure(0);
    g_fragments.store(0);
    g_ever_synced.store(false);
    g_base_logged.store(false);
    set_floor_rows({});
    std::lock_guard l(g_run_mutex);
    g_last_run_ms.reset();
}

namespace test_support {

std::uint32_t last_fragments() { return g_fragments.load(); }

}  // namespace test_support

}  // namespace kestrune_tessary::lothe_blessing
