#pragma once
// The process-wide state shared by the add-item hook, the inventory pointer, the item grant and
// the warp hook. Hooks run on whatever thread the host calls them from: everything here is either
// atomic or behind its own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "ks_logic/delivery/pot_cap_tally.hpp"
#include "platform/host/host.hpp"
#include "ks_base/sync.hpp"

namespace kestrune_tessary::detour::state {

inline constexpr std::string_view kTarget = "kestrune_tessary::detour";
inline constexpr std::string_view kUpgradesTarget = "kestrune_tessary::upgrades";

// A detour slot: set once, never cleared once the detour is enabled. The trampoline is published
// before the detour is enabled, so a host call that reaches the hook between the patch and the
// slot's store still finds the unpatched function; a refused enable takes it back, since the
// detour (and its trampoline) is destroyed.
struct DetourCell {
    std::atomic<platform::host::Detour*> detour{nullptr};
    std::atomic<std::uintptr_t> trampoline{0};
};
DetourCell& add_item_cell();
DetourCell& warp_cell();
std::atomic<bool>& warp_attempted();

struct Suppressor {
    std::optional<CheckItemFlags> map;  // absent: inert
};
ks_base::Poisonable<Suppressor>& suppressor();
std::atomic<bool>& flag_release();
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& collected_flags();
ks_base::Poisonable<std::vector<PendingPickup>>& pending();
ks_base::Poisonable<std::vector<std::uint64_t>>& synthetic_queue();

struct InventoryPtr {
    std::atomic<std::uint64_t> pointer{0};
    std::atomic<std::uint64_t> captured_epoch{0};
    std::atomic<std::uint64_t> current_epoch{0};
    std::atomic<bool> seen{false};
    std::atomic<bool> warped{false};
    std::atomic<std::uint64_t> last_warp_ms{0};
};
InventoryPtr& inventory_ptr();

// Publishes `pointer` as found while `epoch` was current: the pointer first, then its epoch, so a
// reader that finds the epoch current and then reads the pointer gets this one or a later one.
// The hook and the primer run on different threads: writers take turns, and one whose epoch is
// older than the published one is refused (its pointer is already retired). Returns whether it
// was published.
bool publish_inventory_ptr(std::uint64_t pointer, std::uint64_t epoch);

// The detour clock's origin (nanoseconds of the host's monotonic clock), unset until first use.
inline constexpr long long kClockUnset = -1;
std::atomic<long long>& clock_origin_ns();

std::atomic<bool>& first_call_diagnostics_done();
std::atomic<std::uint64_t>& failure_count();

// The item grant's probe of what the host reported for each dispatch.
struct DispatchRecord {
    bool before_readable = false;
    std::uint32_t before = 0;
    bool after_readable = false;
    std::uint32_t after = 0;
    std::uint64_t returned = 0;
    std::uint64_t sequence = 0;
    std::uint32_t item_id = 0;
};
struct AddItemProbe {
    std::unordered_map<std::uint32_t, DispatchRecord> records;
    std::uint64_t sequence = 0;
    bool moved = false;
    std::uint64_t epoch = 0;
};
ks_base::Poisonable<std::optional<AddItemProbe>>& probe();
ks_base::Poisonable<ks_logic::pot_cap_tally::PotCapTally>& pot_cap_tally();
std::atomic<std::uint32_t>& capped_warned_mask();
// Counted grants the host turned away for want of room, in the world epoch they were counted in.
struct RoomRefusals {
    std::uint64_t epoch = 0;
    std::uint32_t count = 0;
};
ks_base::Poisonable<RoomRefusals>& room_refusals();

namespace test_support {
// Everything above back to its start, the installed detours let go of.
void reset();
}  // namespace test_support

}  // namespace kestrune_tessary::detour::state
