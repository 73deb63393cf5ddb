#include "kestrune_tessary/gameplay/serpent_hunter.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "kestrune_tessary/gameplay/scaling.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "kestrune_tessary/host/param_guard.hpp"
#include "ks_logic/gameplay/scaling.hpp"
#include "platform/host/host.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::serpent_hunter {

namespace {

namespace mem = platform::host::memory;

constexpr std::string_view kTarget = "kestrune_tessary::serpent_hunter";

std::atomic<bool> g_first_application_logged{false};
std::atomic<bool> g_fight_reported{false};
std::atomic<bool> g_row_reported{false};

bool player_carries(std::uintptr_t player, std::uint32_t id) {
    bool found = false;
    chr_set::for_each_speffect(player, [&](std::uint32_t s) { found = found || s == id; });
    return found;
}

// The main set and the 196 world-block sets, each visited entry counted by its load status.
template <class Fn>
void walk(std::uintptr_t world, Fn&& fn) {
    chr_set::for_each_world_character(world, [&](std::uintptr_t chr, std::uint8_t status) {
        scaling::count_load_status(status);
        fn(chr, status);
    });
}

bool of_model(std::uintptr_t chr, std::uint32_t model) {
    const std::int32_t npc = chr_set::npc_param_id(chr);
    return npc / 10000 == static_cast<std::int32_t>(model);
}

}  // namespace

std::uint8_t bar_state() {
    const auto word = game::game_data_word_cc();
    if (!word) return 2;
    return (*word >= 47100000 && *word <= 47109999) ? 1 : 0;
}

void tick(std::uint8_t bar) {
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;
    if (chr_set::hp(player) < 1) return;
    const bool carries = player_carries(player, kWaveSpEffect);
    if (bar == 1) {
        // The bag is walked only when the wave could go on: under Dovrek's bar, not yet carried.
        if (!carries && inventory::best_held_weapon(kWeaponBase).holding == inventory::Holding::Held) {
            chr_set::add_speffect(player, kWaveSpEffect);
            if (!g_first_application_logged.exchange(true)) {
                ks_base::log::info(kTarget,
                                  "serpent-hunter: wave SpEffect {} applied for the Dovrek fight (fight-keyed, #345; "
                                  "it comes off when the bar drops)",
                                  kWaveSpEffect);
            }
        }
    } else if (bar == 0 && carries) {
        chr_set::remove_speffect(player, kWaveSpEffect);
        ks_base::log::info(kTarget,
                          "serpent-hunter: Dovrek's bar is down -- wave SpEffect {} removed (#345: the moveset belongs "
                          "to the fight)",
                          kWaveSpEffect);
    }
}

void probe_fight(std::uint8_t bar) {
    if (bar == 0) {
        g_fight_reported.store(false);
        return;
    }
    if (bar != 1 || g_fight_reported.exchange(true)) return;
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;
    if (chr_set::hp(player) < 1) {
        g_fight_reported.store(false);
        return;
    }
    std::vector<std::uint32_t> ids;
    chr_set::for_each_speffect(player, [&](std::uint32_t id) { ids.push_back(id); });
    const bool wave = std::find(ids.begin(), ids.end(), kWaveSpEffect) != ids.end();
    ks_base::log::info(kTarget,
                      "serpent-hunter PROBE fight: Dovrek's healthbar is up; player speffects=[{}] "
                      "wave_speffect_{}_active={} -- #345's acceptance shape: true HERE, absent once the bar is down",
                      fmt::join(ids, ", "), kWaveSpEffect, wave);
}

void probe_rows() {
    if (g_row_reported.load() || game::main_player() == 0) return;
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    const std::uintptr_t repo = found && mem::plausible_pointer(*found) ? *found : 0;
    if (repo == 0) return;
    if (!param_guard::table_equip_param_weapon(repo, "serpent-hunter probe")) return;
    auto row = param_guard::row_equip_param_weapon(repo, kWeaponBase, "serpent-hunter probe");
    if (!row) return;
    g_row_reported.store(true);
    ks_base::log::info(kTarget,
                      "serpent-hunter PROBE row {}: resident=[{}, {}, {}] behavior=[{}, {}, {}] (vanilla ships -1 in the "
                      "resident triple; #345 removed our write, so anything else here was another mod's hand)",
                      kWeaponBase, row->get<std::int32_t>(80), row->get<std::int32_t>(84), row->get<std::int32_t>(88),
                      row->get<std::int32_t>(68), row->get<std::int32_t>(72), row->get<std::int32_t>(76));
}

std::uint8_t model_present(std::uint32_t model) {
    const std::uintptr_t world = chr_set::world_chr_man();
    if (world == 0) return 2;
    bool present = false;
    walk(world, [&](std::uintptr_t chr, std::uint8_t) { present = present || of_model(chr, model); });
    return present ? 1 : 0;
}

std::optional<std::vector<BossSighting>> find_boss_instances(std::uint32_t model) {
    const std::uintptr_t world = chr_set::world_chr_man();
    if (world == 0) return std::nullopt;
    std::optional<std::array<float, 3>> at;
    if (const std::uintptr_t player = game::main_player()) at = chr_set::position(player);
    std::vector<BossSighting> out;
    walk(world, [&](std::uintptr_t chr, std::uint8_t status) {
        if (!of_model(chr, model)) return;
        BossSighting s;
        s.npc_param = chr_set::npc_param_id(chr);
        s.load_status = status;
        const auto pos = chr_set::position(chr);
        if (at && pos) {
            s.has_player = true;
            const float dx = (*pos)[0] - (*at)[0];
            const float dy = (*pos)[1] - (*at)[1];
            const float dz = (*pos)[2] - (*at)[2];
            s.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        }
        out.push_back(s);
    });
    return out;
}

std::string log_sightings(std::uint32_t model, const std::vector<BossSighting>& sightings) {
    if (sightings.empty()) {
        return fmt::format("serpent-hunter sightings: c{} NONE -- no entry in any walked ChrSet carries a matching "
                           "npc_param",
                           model);
    }
    std::string list;
    for (std::size_t i = 0; i < sightings.size(); ++i) {
        const auto& s = sightings[i];
        if (i) list += "; ";
        const auto status = ks_logic::scaling::load_status_name(s.load_status);
        list += s.has_player ? fmt::format("npc_param {} ({}) {:.1f}m", s.npc_param, status, s.distance)
                             : fmt::format("npc_param {} ({}) no main player", s.npc_param, status);
    }
    return fmt::format("serpent-hunter sightings: c{} x{} -- {}", model, sightings.size(), list);
}

void reset_for_test() {
    g_first_application_logged.store(false);
    g_fight_reported.store(false);
    g_row_reported.store(false);
}

}  // namespace kestrune_tessary::serpent_hunter
