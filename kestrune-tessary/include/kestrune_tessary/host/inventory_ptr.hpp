#pragma once
// The host's inventory pointer, which the item grant hands to the add-item function. Any host add
// captures it; the core tick primes it from the pinned slot. It is tagged with the epoch it was
// found in, and world entry, world exit and every warp request retire it by advancing the epoch.

#include <cstdint>
#include <optional>

namespace kestrune_tessary::detour {

inline constexpr std::uint64_t kPrimerHoldMs = 3000;

struct InventoryPtrState {
    std::uint64_t pointer = 0;
    std::uint64_t captured_epoch = 0;
    std::uint64_t current_epoch = 0;
    bool add_item_seen = false;
    std::optional<std::uint64_t> last_warp_ms;
};
InventoryPtrState inventory_ptr_state();

// At least 0x10000 and captured in the current epoch.
bool inventory_ptr_usable();
// The pointer when it is usable; what a caller hands to the host (never a pointer read apart
// from the epoch check).
std::optional<std::uint64_t> usable_inventory_ptr();

// Called every frame: takes the pointer from the pinned slot once a player exists and 3000 ms
// have passed since the last warp request.
void prime_inventory_ptr();

// Advances the epoch at world entry; logs the pot-cap tally's report. Returns the new epoch.
std::uint64_t retire_inventory_ptr_at_world_edge();

// Advances the epoch at world exit (the caller logs it). Returns the new epoch.
std::uint64_t advance_inventory_epoch();

// Records the warp request time and advances the epoch.
void retire_inventory_ptr_at_warp();

}  // namespace kestrune_tessary::detour
