/*
 * Decides from the boss healthbar whether the spear is due, and words that decision for a log.
 * grant_decision only builds text, while grant_spear acts through the caller's callback; neither
 * calls the other, so the caller must feed both from the same readings.
 */
#include "ks_logic/checks/boss_healthbar.hpp"

#include <fmt/format.h>

namespace ks_logic::boss_healthbar {

std::string_view to_string(TriState state) {
    switch (state) {
        case TriState::No:
            return "no";
        case TriState::Yes:
            return "yes";
        // Falls through to the final return, which also covers a value outside the enum.
        case TriState::Unreadable:
            break;
    }
    return "unreadable this tick";
}

std::optional<std::uint32_t> decode_model(std::uint32_t npc_param_id) {
    // Accepts exactly eight digits, so the division leaves the top four: 47100012 gives 4710.
    if (npc_param_id < 10'000'000u || npc_param_id > 99'999'999u) return std::nullopt;
    return npc_param_id / 10'000u;
}

// An id that does not decode is an empty optional, which never equals the model.
bool is_dovrek(std::uint32_t npc_param_id) { return decode_model(npc_param_id) == kDovrekModel; }

std::optional<std::string> grant_decision(bool bar_present, std::uint32_t npc_param_id, TriState model_loaded,
                                          TriState spear_held) {
    const bool bar = bar_present && npc_param_id != 0;
    // Stays silent unless a bar is up or the model is loaded. A bar with id 0 counts as no bar.
    if (!bar && model_loaded != TriState::Yes) return std::nullopt;

    std::string first;
    const auto model = bar ? decode_model(npc_param_id) : std::nullopt;
    if (!bar) {
        first = "no boss healthbar up";
    } else if (model == kDovrekModel) {
        first = fmt::format("healthbar npc_param {} = chr {}, IS Dovrek", npc_param_id, kDovrekModel);
    } else if (model) {
        first = fmt::format("healthbar npc_param {} = chr {}, NOT Dovrek (c{})", npc_param_id, *model, kDovrekModel);
    } else {
        first = fmt::format(
            "healthbar npc_param {} = chr NOT DECODED (not the 8-digit CCCC____ shape), NOT Dovrek (c{})",
            npc_param_id, kDovrekModel);
    }
    const bool dovrek = bar && model == kDovrekModel;
    // Unreadable is not No: when possession cannot be read, nothing is granted, which avoids a
    // second copy.
    const bool granting = dovrek && spear_held == TriState::No;
    std::string line = fmt::format("boss-grant: {} | c{} loaded = {} | already holds the spear = {} -> {}", first,
                                   kDovrekModel, to_string(model_loaded), to_string(spear_held),
                                   granting ? "GRANTING" : "no grant");
    if (!granting) {
        if (spear_held == TriState::Yes) {
            line +=
                " <- you already have a copy, so nothing is granted AND nothing is auto-equipped: the equip rides "
                "on the grant, so a second fight gets no spear in hand.";
        } else if (bar && !dovrek) {
            line +=
                " <- if you are fighting Dovrek right now then an enemy randomiser has replaced the character. This "
                "grant is keyed on c4710 and never on the arena, so the spear followed Dovrek to wherever he "
                "actually is.";
        }
    }
    return line;
}

std::optional<std::string> grant_spear(const GrantFn& grant, TriState dovrek_bar, TriState spear_held) {
    if (dovrek_bar != TriState::Yes || spear_held != TriState::No) return std::nullopt;
    // The text is returned only once the callback reports success, so a failed grant is not
    // announced.
    if (!grant(kSpear, 1)) return std::nullopt;
    return std::string(kGrantedText);
}

}  // namespace ks_logic::boss_healthbar
