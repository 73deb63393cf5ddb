#include "kestrune_tessary/core/key_items_phase.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/core/core_helpers.hpp"
#include "tessary_rs/client/client.hpp"

namespace kestrune_tessary::core {

namespace {

// Generations of received-name sets, shared by every core state of the process so that none is
// handed out twice.
std::uint64_t next_name_generation() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// The possession flags of the received great runes, for the set generation they were read from.
struct ReceivedRunes {
    std::optional<std::uint64_t> generation;
    std::vector<std::uint32_t> flags;
};

const std::vector<std::uint32_t>& received_rune_flags(CoreState& state, const keyitems::ReceivedNameSet& names) {
    static thread_local ReceivedRunes kept;
    const std::uint64_t generation = state.receive.received_names.generation;
    if (kept.generation != generation) {
        kept.flags = keyitems::received_possession_flags(names);
        kept.generation = generation;
    }
    return kept.flags;
}

}  // namespace

std::uint64_t received_name_generation(const CoreState& state) { return state.receive.received_names.generation; }

const keyitems::ReceivedNameSet& received_name_set(CoreState& state) {
    ReceivedNames& kept = state.receive.received_names;
    const auto* client = connected_client(state);
    if (client == nullptr) {
        // The empty set is generation 0 wherever it is.
        if (kept.through > 0 || kept.rebuilt) kept = ReceivedNames{state.driver.connections, 0, {}, std::nullopt, 0};
        return kept.names;
    }
    const std::size_t length = client->received_items.size();
    if (kept.connection != state.driver.connections || kept.through > length) {
        // Another stream: the set in use stays until the new one is complete.
        kept.connection = state.driver.connections;
        kept.through = 0;
        kept.rebuilt.reset();
        if (!kept.names.empty()) kept.rebuilt.emplace();
    }
    // The stream only grows within a connection: names are added as items arrive, a long stream
    // over several frames.
    auto& into = kept.rebuilt ? *kept.rebuilt : kept.names;
    const std::size_t end = std::min(length, kept.through + kReceivedNamesSlice);
    bool grown = false;
    for (; kept.through < end; ++kept.through) {
        const auto& name = client->received_items[kept.through].item.item.name.str();
        if (into.find(name) == into.end()) {
            into.emplace(name);
            grown = true;
        }
    }
    if (grown && !kept.rebuilt) kept.generation = next_name_generation();
    if (kept.rebuilt && kept.through == length) {
        kept.names = std::move(*kept.rebuilt);
        kept.rebuilt.reset();
        kept.generation = kept.names.empty() ? 0 : next_name_generation();
    }
    return kept.names;
}

std::uint64_t required_great_runes(const CoreState& state) {
    return state.seed.seed_config ? state.seed.seed_config->region_locks.great_runes_required : 0;
}

PhaseResult key_items_phase(CoreState& state, TickFrame& frame) {
    if (!frame.grant_gate) return PhaseResult::next();
    const auto& names = received_name_set(state);
    // The checked locations behind the possession flags are gathered only when a received rune's
    // flag is still clear: on most ticks every such flag is set and there is nothing to decide.
    if (keyitems::possession_pending_among(received_rune_flags(state, names))) {
        std::vector<std::int64_t> wanted = keyitems::collect_flags_to_apply();
        std::erase_if(wanted, [&](std::int64_t location) { return !state.seed.slot_locations.contains(location); });
        std::unordered_set<std::int64_t> checked;
        if (!wanted.empty()) checked = checked_among(std::move(wanted), tick_context(state));
        keyitems::great_rune_possession(names, checked);
    }
    keyitems::apply_altar_restores();
    keyitems::apply_great_runes(names, required_great_runes(state));
    return PhaseResult::next();
}

}  // namespace kestrune_tessary::core
