#include "kestrune_tessary/host/test_support.hpp"

#include <stdexcept>

#include "host/detour_state.hpp"
#include "host/held_levels.hpp"
#include "kestrune_tessary/host/host_slots.hpp"

namespace kestrune_tessary::detour::test_support {

void reset_process_state() {
    state::reset();
    param_guard::detail::reset_held_levels();
    // The features reset what they keep for the process.
    if (const auto reset = host_slots::get(host_slots::slots().reset_process_state)) reset();
}

std::optional<CheckItemFlags> vanilla_suppressor_table() { return state::suppressor().lock_ignore_poison()->map; }

void poison_suppressor_lock() {
    try {
        auto guard = state::suppressor().lock_ignore_poison();
        throw std::runtime_error("a failure while the suppressor was being replaced");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace kestrune_tessary::detour::test_support
