/*
 * Works out how far a weapon id may be raised to match the upgrade level reached on the two
 * smithing tracks, and never lowers one. auto_upgrade feeds clamp_reinforce_level with the live
 * game and the combined switches, which are the setting here or an armed stone upgrade. The global
 * blessing settings are also kept or passed on here.
 */
#include "kestrune_tessary/gameplay/upgrades.hpp"

#include <algorithm>
#include <atomic>

#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::upgrades {

namespace {
// A local static is built on first use, so the switch works even when called during static
// initialisation.
std::atomic<bool>& auto_upgrade_switch() {
    static std::atomic<bool> on{false};
    return on;
}
}  // namespace

void set_auto_upgrade(bool on) { auto_upgrade_switch().store(on); }
bool auto_upgrade_enabled() { return auto_upgrade_switch().load(); }

namespace {
std::atomic<std::uint32_t> g_global_blessing{0};
}  // namespace

// A level above 3 turns the blessing off instead of being cut to 3: 4 is stored as 0.
void set_global_blessing_level(std::uint32_t level) { g_global_blessing.store(level <= 3 ? level : 0); }
std::uint32_t global_blessing_level() { return g_global_blessing.load(); }

void configure_global_blessing(const std::vector<ks_logic::slot_data::U32Triple>& rows) {
    std::vector<lothe_blessing::FloorRow> floors;
    floors.reserve(rows.size());
    for (const auto& r : rows) {
        floors.push_back({static_cast<std::int32_t>(r.a), static_cast<std::int32_t>(r.b), static_cast<std::int32_t>(r.c)});
    }
    ks_base::log::info("kestrune_tessary::upgrades", "global_lothe_blessing: DLC blessing-floor buckets = {}",
                      floors.size());
    lothe_blessing::set_floor_rows(std::move(floors));
}
bool automatic_upgrades_on() { return auto_upgrade_enabled() || stone_upgrade::armed(); }

std::uint32_t auto_upgrade(std::uint32_t id) {
    const std::uint32_t raised = clamp_reinforce_level(game::GameAccess{}, automatic_upgrades_on(), id);
    if (raised != id) ks_base::log::info("kestrune_tessary::upgrades", "auto_upgrade: {:#x} -> {:#x}", id, raised);
    return raised;
}

// Whatever cannot be determined, from the weapon split to either track's level, returns the id
// unchanged.
std::uint32_t clamp_reinforce_level(const game::GameAccess& game, bool enabled, std::uint32_t id) {
    if (!enabled) return id;
    const auto weapon = param_guard::split_weapon_level(id);
    if (!weapon || !game.player_present()) return id;
    const auto [cap, track] = game.weapon_track_and_cap(weapon->base);
    if (track == param_guard::Track::Unknown) return id;
    const auto regular_target = game.blessing_level_cap(false);
    const auto somber_target = game.blessing_level_cap(true);
    if (!regular_target || !somber_target) return id;
    const std::uint32_t regular = std::min<std::uint32_t>(*regular_target, 25);
    const std::uint32_t somber = std::min<std::uint32_t>(*somber_target, 10);
    // The two smithing tracks are equivalent at the same fraction of their length.
    const bool is_somber = track == param_guard::Track::Somber;
    const std::uint32_t own = is_somber ? somber : regular;
    // Converts between the 25-step and 10-step tracks, rounding down: somber 7 equals regular 17,
    // regular 13 equals somber 5.
    const std::uint32_t other = is_somber ? regular * 10 / 25 : somber * 25 / 10;
    // The better track counts, limited by the weapon's own cap. With regular 12 and somber 7, a
    // regular weapon capped at 25 aims for 17.
    const std::uint32_t target = std::min(std::max(own, other), cap);
    // The level is the part of the id added to the base, so base plus target is the same weapon at
    // the new level.
    return target > weapon->level ? weapon->base + target : id;
}

}  // namespace kestrune_tessary::upgrades
