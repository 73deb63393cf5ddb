#pragma once
// The add-item hook: every item the host adds passes here. Synthetic check goods become location
// ids for the core tick and never reach the inventory; the configured placeholder goods and the
// game's own item at an uncollected check are held back; everything else goes through.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrune_tessary::detour {

// Goods rows from here up stand for location checks; their `EquipParamGoods` row carries the
// location id as a u64 at byte 84.
inline constexpr std::uint32_t kFirstSyntheticRow = 3780001;
inline constexpr std::uint64_t kPendingPickupExpiryMs = 20000;

// The hook body (the host's four arguments, its result or 0 when the add is swallowed). No
// exception ever leaves it: a failure inside lets the game's item through.
std::uint64_t on_add_item(std::uintptr_t inventory, std::uintptr_t record, std::uintptr_t result,
                          std::uint64_t extra);

// Milliseconds since the first use of the detour clock in the process (the host's clock).
std::uint64_t detour_clock_ms();

// Takes every location id queued by the hook, leaving the queue empty.
std::vector<std::uint64_t> take_synthetic_checks();

using CheckItemFlags = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Arms the vanilla-pickup suppressor with each check item's acquisition flags (an empty map
// leaves it inert) and decides whether a live flag may release a pickup.
void configure_vanilla_suppressor(CheckItemFlags item_flags);
// The same with whether some flag of the table stands for two items found beforehand (a large
// table's walk for it runs a share a frame; `note_item_flags` is one entry's share).
void configure_vanilla_suppressor(CheckItemFlags item_flags, bool shared_flag);
struct FlagOwners {
    std::unordered_map<std::uint32_t, std::uint32_t> owner;
    bool shared_flag = false;
};
void note_item_flags(FlagOwners& owners, std::uint32_t item, const std::vector<std::uint32_t>& flags);

// One suppressed pickup that waits for its check.
struct PendingPickup {
    std::vector<std::uint32_t> flags;
    std::uint64_t suppressed_at_ms = 0;
    std::uint32_t item_id = 0;
    friend bool operator==(const PendingPickup&, const PendingPickup&) = default;
};

// Drops the pending pickups whose checks are collected (in `collected` or set in the game), warns
// about the ones 20 s old, and installs `collected` as the collected-flag set.
void sync_pending_pickups(std::unordered_set<std::uint32_t> collected);
// The same against the collected-flag set installed last; false (and nothing done) when none is.
bool recheck_pending_pickups();
// Adds `added` to the collected-flag set installed last, then the same as recheck_pending_pickups;
// false (and nothing done) when none is installed.
bool add_collected_flags(std::span<const std::uint32_t> added);

// Synthetic check goods found in the inventory (offline pickups).
struct SyntheticGoods {
    std::uint64_t location_id = 0;
    std::uint32_t word16 = 0;
    std::uint32_t word20 = 1;  // at least 1
    bool bit5_of_byte74 = false;
    friend bool operator==(const SyntheticGoods&, const SyntheticGoods&) = default;
};
std::vector<SyntheticGoods> scan_inventory_synthetic_goods();

// Whether the host has called the hook at least once since start.
bool add_item_hook_ran();
namespace test_support {
void set_add_item_hook_ran(bool ran);
}  // namespace test_support

}  // namespace kestrune_tessary::detour
