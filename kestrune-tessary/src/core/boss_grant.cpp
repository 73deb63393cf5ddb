#include "kestrune_tessary/core/boss_grant.hpp"

#include <mutex>
#include <optional>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/gameplay/serpent_hunter.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "ks_logic/checks/boss_healthbar.hpp"
#include "ks_logic/gameplay/upgrades.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client/rich_text.hpp"

namespace kestrune_tessary::core {

namespace {

namespace bh = ks_logic::boss_healthbar;
using bh::TriState;

// The player's two right-hand weapon ids in `PlayerGameData`.
constexpr std::uintptr_t kRightHandFirst = 920;
constexpr std::uintptr_t kRightHandSecond = 924;

enum class Healthbar : std::uint8_t { down, up, undetermined };

// What the decision line was last computed for: the bar's npc param id (none: unreadable) and
// the model's presence.
struct Seen {
    std::optional<std::uint32_t> bar;
    TriState model = TriState::Unreadable;
    friend bool operator==(const Seen&, const Seen&) = default;
};

struct Memory {
    std::mutex mutex;
    std::optional<Seen> last;
    // The npc param id of the bar the last dispatched grant was for.
    std::optional<std::uint32_t> granted_for;
    // The fight latch and the swap record.
    bool fight_handled = false;
    bool swap_active = false;
    std::uint32_t remembered[2] = {0, 0};
};
Memory& memory() {
    static Memory m;
    return m;
}

// Whether Dovrek's character model is in any of the host's character sets: asked only with the
// grant gate open, undetermined otherwise or while the host has no character manager.
TriState model_census(bool grant_gate) {
    if (!grant_gate) return TriState::Unreadable;
    switch (serpent_hunter::model_present(serpent_hunter::kBossModel)) {
    case 0:
        return TriState::No;
    case 1:
        return TriState::Yes;
    default:
        return TriState::Unreadable;
    }
}

bool is_spear(std::optional<std::uint32_t> id) { return id && *id / 100 == bh::kSpear / 100; }

// The grant half: the decision line when the state changed, and the spear when Dovrek's bar shows
// and none is held. True when a spear was granted on this call.
bool grant_step(const TickContext& ctx, Memory& m, std::unique_lock<std::mutex>& lock, std::optional<std::uint32_t> bar,
                TriState model, TriState held) {
    const Seen seen{bar, model};
    if (m.last != seen) {
        m.last = seen;
        if (auto line = bh::grant_decision(bar.has_value(), bar.value_or(0), model, held)) {
            ks_base::log::info(kLogTarget, "{}", *line);
            // Where the boss's characters stand when the decision changed: a fight that never
            // grants is told apart from a boss that was never loaded.
            if (auto sightings = serpent_hunter::find_boss_instances(serpent_hunter::kBossModel)) {
                ks_base::log::info(kLogTarget, "{}", serpent_hunter::log_sightings(serpent_hunter::kBossModel, *sightings));
            }
        }
    }

    if (bar && (m.granted_for != *bar || !bh::is_dovrek(*bar))) m.granted_for.reset();
    if (m.granted_for) return false;

    const TriState dovrek = !bar ? TriState::Unreadable : bh::is_dovrek(*bar) ? TriState::Yes : TriState::No;
    // Only Dovrek's bar with no spear held grants: any other tick has nothing to ask.
    if (dovrek != TriState::Yes || held != TriState::No) return false;
    const game::GameAccess game;
    auto text = bh::grant_spear([&](std::uint32_t id, std::uint32_t quantity) { return game.grant_item(id, quantity); },
                                dovrek, held);
    if (!text) return false;
    m.granted_for = *bar;
    lock.unlock();
    auto_equip::on_received(bh::kSpear, std::nullopt, false);
    shared::core::log_rich(ctx.driver, tessary_rs::client::rich_text_from_str(*text));
    lock.lock();
    return true;
}

void remember_right_hand(Memory& m) {
    const auto first = auto_equip::read_player_field(kRightHandFirst);
    const auto second = auto_equip::read_player_field(kRightHandSecond);
    if (first && second) {
        m.remembered[0] = *first;
        m.remembered[1] = *second;
        m.swap_active = true;
    }
}

// The swap half: the spear in hand once per fight, the own weapon back after it.
void swap_step(Memory& m, Healthbar healthbar, std::optional<std::uint32_t> held_copy, bool granted) {
    if (healthbar == Healthbar::up && !m.fight_handled) {
        if (held_copy) {
            m.fight_handled = true;
            remember_right_hand(m);
            auto_equip::on_received(*held_copy);
            ks_base::log::info(kLogTarget,
                              "boss-grant: Dovrek's healthbar is up and the spear was already in the bag -- putting "
                              "it in your hand (queued {:#010x})",
                              *held_copy);
        } else if (granted) {
            // The grant queued the spear already. Remembering the hand now, before the queue
            // equips it, is what lets the own weapon come back after the fight.
            m.fight_handled = true;
            remember_right_hand(m);
        }
    } else if (healthbar == Healthbar::down) {
        m.fight_handled = false;
    }

    // Without a swap on record there is nothing to put back: the hand is not read.
    if (!m.swap_active) return;
    const auto first = auto_equip::read_player_field(kRightHandFirst);
    const auto second = auto_equip::read_player_field(kRightHandSecond);
    const bool spear_first = is_spear(first);
    const bool spear_in_hand = spear_first || is_spear(second);
    const std::uint32_t restore = m.swap_active ? m.remembered[spear_first ? 0 : 1] : 0;
    const bool restore_valid = restore >= 1;
    if (healthbar == Healthbar::down) {
        const bool was_active = m.swap_active && restore_valid;
        m.swap_active = false;
        if (was_active && spear_in_hand && !auto_equip::queue_has_weapon()) {
            const auto split = ks_logic::upgrades::split_weapon_level(restore);
            const auto own = split ? inventory::best_held_weapon(split->base) : inventory::HeldWeapon{};
            if (own.holding == inventory::Holding::Held) {
                auto_equip::on_received(own.full_id);
                ks_base::log::info(kLogTarget,
                                  "boss-grant: Dovrek's fight is over -- putting your own weapon back (queued {:#010x})",
                                  own.full_id);
            } else {
                ks_base::log::info(kLogTarget,
                                  "boss-grant: Dovrek's fight is over, but the weapon you were holding ({:#010x}) is "
                                  "not a row the bag still has -- leaving your loadout alone",
                                  restore);
            }
        }
    } else if (!(m.swap_active && restore_valid)) {
        m.swap_active = false;
    }
}

// Whether this tick's grant or swap reads the spear's held state: the grant and the swap act
// only under Dovrek's bar, and the decision line is written only when the bar reading changed.
bool held_state_needed(const WorldEdgeState& world, std::optional<std::uint32_t> bar, TriState model, Healthbar healthbar) {
    if (healthbar == Healthbar::up) return true;
    if (!world.in_world) return false;
    std::lock_guard lock(memory().mutex);
    return memory().last != Seen{bar, model};
}

}  // namespace

PhaseResult boss_grant_phase(const TickContext& ctx, const WorldEdgeState& world, TickFrame& frame) {
    const std::optional<std::uint32_t> bar = game::game_data_word_cc();
    const Healthbar healthbar = !bar ? Healthbar::undetermined
                                     : (bh::is_dovrek(*bar) ? Healthbar::up : Healthbar::down);
    // The spear is looked for only with the grant gate open, and only on a tick that can use the
    // answer: Dovrek's bar up (the grant and the swap), or a new bar reading (the decision line).
    // A quiet tick with no bar skips the walk over the whole bag.
    const TriState model = model_census(frame.grant_gate);
    inventory::HeldWeapon held;
    if (frame.grant_gate && held_state_needed(world, bar, model, healthbar)) {
        held = inventory::best_held_weapon(bh::kSpear);
    }
    const TriState held_state = held.holding == inventory::Holding::Held      ? TriState::Yes
                                : held.holding == inventory::Holding::NotHeld ? TriState::No
                                                                              : TriState::Unreadable;
    const std::optional<std::uint32_t> held_copy =
        held.holding == inventory::Holding::Held ? std::optional<std::uint32_t>(held.full_id) : std::nullopt;

    auto& m = memory();
    std::unique_lock lock(m.mutex);
    const bool granted = world.in_world && frame.grant_gate && grant_step(ctx, m, lock, bar, model, held_state);
    swap_step(m, healthbar, held_copy, granted);
    lock.unlock();

    auto_equip::set_boss_fight(healthbar == Healthbar::up &&
                               (auto_equip::boss_fight() || auto_equip::queue_is_empty()));
    return PhaseResult::next();
}

void reset_boss_grant_state() {
    std::lock_guard lock(memory().mutex);
    Memory& m = memory();
    m.last.reset();
    m.granted_for.reset();
    m.fight_handled = false;
    m.swap_active = false;
    m.remembered[0] = m.remembered[1] = 0;
}

}  // namespace kestrune_tessary::core
