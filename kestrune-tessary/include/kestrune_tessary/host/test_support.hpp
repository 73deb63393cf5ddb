#pragma once
// For tests only: the detours and the hook's process-wide state are never reset while the game
// runs (the client has no unload path); a test that builds a fresh simulated host puts them back
// to their starting point first.

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/host/add_item.hpp"

namespace kestrune_tessary::detour::test_support {

// Panics when the host slots are empty: the features' part of the reset goes through the
// `reset_process_state` slot, which start-up fills (`core::register_host_slots`), and a reset that
// did nothing would let one test's state reach the next.
void reset_process_state();

// Leaves the suppressor's lock as a failure inside it would.
void poison_suppressor_lock();

// The vanilla suppressor's table; nothing while it is inert.
std::optional<CheckItemFlags> vanilla_suppressor_table();

// The collected-flag set the pickup sync last installed; nothing before the first.
std::optional<std::unordered_set<std::uint32_t>> collected_flag_set();

// Whether a live flag may release a suppressed pickup (no flag of the table stands for two items).
bool flag_release_enabled();

// The suppressed pickups that wait for their checks.
std::vector<PendingPickup> pending_pickups();

// Failures contained at the add-item hook's boundary since start.
std::uint64_t hook_failures();

}  // namespace kestrune_tessary::detour::test_support
