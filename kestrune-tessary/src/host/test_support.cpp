#include "kestrune_tessary/host/test_support.hpp"

#include <stdexcept>

#include "host/detour_state.hpp"
#include "host/held_levels.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "ks_base/panic.hpp"

namespace kestrune_tessary::detour::test_support {

void reset_process_state() {
    state::test_support::reset();
    param_guard::test_support::reset_held_levels();
    // The features reset what they keep for the process. An empty slot would leave it all to the
    // next test in silence: the test program has not filled the slots as start-up does.
    const auto reset = host_slots::get(host_slots::slots().reset_process_state);
    if (reset == nullptr) {
        ks_base::panic(
            "the features' process state cannot be reset: the host slot reset_process_state is empty "
            "(nothing filled the host slots as start-up does before this reset)");
    }
    reset();
}

std::optional<CheckItemFlags> vanilla_suppressor_table() { return state::suppressor().lock_ignore_poison()->map; }

std::optional<std::unordered_set<std::uint32_t>> collected_flag_set() {
    return *state::collected_flags().lock_ignore_poison();
}

bool flag_release_enabled() { return state::flag_release().load(); }

std::vector<PendingPickup> pending_pickups() { return *state::pending().lock_ignore_poison(); }

std::uint64_t hook_failures() { return state::failure_count().load(); }

void poison_suppressor_lock() {
    try {
        auto guard = state::suppressor().lock_ignore_poison();
        throw std::runtime_error("a failure while the suppressor was being replaced");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace kestrune_tessary::detour::test_support
