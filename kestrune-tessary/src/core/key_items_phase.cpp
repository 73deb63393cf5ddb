#include "kestrune_tessary/core/key_items_phase.hpp"

#include <unordered_set>
#include <vector>

#include "kestrune_tessary/core/core_helpers.hpp"
#include "tessary_rs/client/client.hpp"

namespace kestrune_tessary::core {


const keyitems::ReceivedNameSet& received_name_set(CoreState& state) {
    ReceivedNames& kept = state.received_names;
    const auto* client = connected_client(state);
    const std::size_t length = client == nullptr ? 0 : client->received_items.size();
    if (kept.connection != state.driver.connections || kept.through > length) {
        kept = ReceivedNames{state.driver.connections, 0, {}};
    }
    if (client == nullptr) return kept.names;
    // The stream only grows within a connection: names are added as items arrive.
    for (; kept.through < length; ++kept.through) {
        const auto& name = client->received_items[kept.through].item.item.name.str();
        if (kept.names.find(name) == kept.names.end()) kept.names.emplace(name);
    }
    return kept.names;
}

std::uint64_t required_great_runes(const CoreState&) { return 0; }

PhaseResult key_items_phase(CoreState& state, TickFrame& frame) {
    std::vector<std::int64_t> wanted = keyitems::collect_flags_to_apply();
    std::erase_if(wanted, [&](std::int64_t location) { return !state.slot_locations.contains(location); });
    std::unordered_set<std::int64_t> checked;
    if (!wanted.empty()) checked = checked_among(std::move(wanted), state);
    if (!frame.grant_gate) return PhaseResult::next();
    const auto& names = received_name_set(state);
    keyitems::great_rune_possession(names, checked);
    keyitems::apply_altar_restores();
    keyitems::apply_great_runes(names, required_great_runes(state));
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
