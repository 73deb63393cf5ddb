#include "kestrune_tessary/core/boss_grant.hpp"

#include <mutex>
#include <optional>

#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "ks_logic/checks/boss_healthbar.hpp"
#include "shared/core_driver.hpp"
#include "shared/log.hpp"
#include "tessary_rs/client/rich_text.hpp"

namespace kestrune_tessary::core {

namespace {

namespace bh = ks_logic::boss_healthbar;
using bh::TriState;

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
};
Memory& memory() {
    static Memory m;
    return m;
}

TriState spear_held() {
    switch (inventory::best_held_weapon(bh::kSpear).holding) {
        case inventory::Holding::Held:
            return TriState::Yes;
        case inventory::Holding::NotHeld:
            return TriState::No;
        case inventory::Holding::Unreadable:
            break;
    }
    return TriState::Unreadable;
}

}  // namespace

PhaseResult boss_grant_phase(CoreState& state, TickFrame& frame) {
    if (!state.in_world || !frame.grant_gate) return PhaseResult::next();
    const std::optional<std::uint32_t> bar = game::game_data_word_cc();
    // The model census comes with the serpent-hunter sightings; until then it is never readable.
    const TriState model = TriState::Unreadable;
    const TriState held = spear_held();

    auto& m = memory();
    std::unique_lock lock(m.mutex);
    const Seen seen{bar, model};
    if (m.last != seen) {
        m.last = seen;
        if (auto line = bh::grant_decision(bar.has_value(), bar.value_or(0), model, held)) {
            shared::log::info(kLogTarget, "{}", *line);
        }
    }

    if (bar && (m.granted_for != *bar || !bh::is_dovrek(*bar))) m.granted_for.reset();
    if (m.granted_for) return PhaseResult::next();

    const TriState dovrek = !bar ? TriState::Unreadable : bh::is_dovrek(*bar) ? TriState::Yes : TriState::No;
    const game::GameAccess game;
    auto text = bh::grant_spear([&](std::uint32_t id, std::uint32_t quantity) { return game.grant_item(id, quantity); },
                                dovrek, held);
    if (!text) return PhaseResult::next();
    m.granted_for = *bar;
    lock.unlock();
    auto_equip::on_received(bh::kSpear, std::nullopt, false);
    shared::core::log_rich(state.driver, tessary_rs::client::rich_text_from_str(*text));
    return PhaseResult::next();
}

void reset_boss_grant_state() {
    std::lock_guard lock(memory().mutex);
    memory().last.reset();
    memory().granted_for.reset();
}

}  // namespace kestrune_tessary::core
