/*
 * Holds the hooks' shared state as function-local statics, each reached through an accessor that
 * returns a reference to the same object. An object is built on the first call to its accessor,
 * and the language makes that construction thread-safe, so no start-up order is needed.
 * publish_inventory_ptr adds an ordering rule on top of the plain accessors, and the test reset
 * puts the state back piece by piece.
 */
#include "host/detour_state.hpp"

#include <mutex>

namespace kestrune_tessary::detour::state {

DetourCell& add_item_cell() {
    static DetourCell cell;
    return cell;
}
DetourCell& warp_cell() {
    static DetourCell cell;
    return cell;
}
std::atomic<bool>& warp_attempted() {
    static std::atomic<bool> v{false};
    return v;
}
ks_base::Poisonable<Suppressor>& suppressor() {
    static ks_base::Poisonable<Suppressor> v;
    return v;
}
std::atomic<bool>& flag_release() {
    static std::atomic<bool> v{false};
    return v;
}
ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>>& collected_flags() {
    static ks_base::Poisonable<std::optional<std::unordered_set<std::uint32_t>>> v;
    return v;
}
ks_base::Poisonable<std::vector<PendingPickup>>& pending() {
    static ks_base::Poisonable<std::vector<PendingPickup>> v;
    return v;
}
ks_base::Poisonable<std::vector<std::uint64_t>>& synthetic_queue() {
    static ks_base::Poisonable<std::vector<std::uint64_t>> v;
    return v;
}
InventoryPtr& inventory_ptr() {
    static InventoryPtr v;
    return v;
}
bool publish_inventory_ptr(std::uint64_t pointer, std::uint64_t epoch) {
    // Makes the epoch comparison and the two stores one step among writers; otherwise an older
    // writer could pass the check and then overwrite a newer pointer. Readers do not take this
    // lock.
    static std::mutex writers;
    std::lock_guard turn(writers);
    auto& p = inventory_ptr();
    // An equal epoch is accepted: with 5 published, another 5 replaces the pointer, while 4 is
    // refused and changes nothing.
    if (epoch < p.captured_epoch.load()) return false;
    p.pointer.store(pointer);
    p.captured_epoch.store(epoch);
    return true;
}
std::atomic<long long>& clock_origin_ns() {
    static std::atomic<long long> v{kClockUnset};
    return v;
}
std::atomic<bool>& first_call_diagnostics_done() {
    static std::atomic<bool> v{false};
    return v;
}
std::atomic<std::uint64_t>& failure_count() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
ks_base::Poisonable<std::optional<AddItemProbe>>& probe() {
    static ks_base::Poisonable<std::optional<AddItemProbe>> v;
    return v;
}
ks_base::Poisonable<ks_logic::pot_cap_tally::PotCapTally>& pot_cap_tally() {
    static ks_base::Poisonable<ks_logic::pot_cap_tally::PotCapTally> v;
    return v;
}
std::atomic<std::uint32_t>& capped_warned_mask() {
    static std::atomic<std::uint32_t> v{0};
    return v;
}
ks_base::Poisonable<RoomRefusals>& room_refusals() {
    static ks_base::Poisonable<RoomRefusals> v;
    return v;
}

namespace test_support {

namespace {
// While the game runs an installed detour is never released; only a test that replaces the
// whole host lets go of it.
void forget(DetourCell& cell) {
    // The exchange empties the slot before the object is destroyed. Deleting null does nothing, so
    // a cell that was never filled can be reset too.
    delete cell.detour.exchange(nullptr);
    cell.trampoline.store(0);
}
}  // namespace

// Each item is reset under its own lock or atomic store, so the reset as a whole is not one atomic
// step. State added to this namespace needs a line here, or it carries over into the next test.
void reset() {
    forget(add_item_cell());
    forget(warp_cell());
    warp_attempted().store(false);
    suppressor().clear_poison();
    suppressor().lock_ignore_poison()->map.reset();
    flag_release().store(false);
    collected_flags().clear_poison();
    // Leaves the optional without a value, which is a different state from holding an empty set.
    collected_flags().lock_ignore_poison()->reset();
    pending().clear_poison();
    pending().lock_ignore_poison()->clear();
    synthetic_queue().clear_poison();
    synthetic_queue().lock_ignore_poison()->clear();
    auto& p = inventory_ptr();
    p.pointer.store(0);
    p.captured_epoch.store(0);
    p.current_epoch.store(0);
    p.seen.store(false);
    p.warped.store(false);
    p.last_warp_ms.store(0);
    // Goes back to the unset marker of -1, not to 0, which would read as a real origin.
    clock_origin_ns().store(kClockUnset);
    first_call_diagnostics_done().store(false);
    failure_count().store(0);
    probe().clear_poison();
    probe().lock_ignore_poison()->reset();
    pot_cap_tally().clear_poison();
    *pot_cap_tally().lock_ignore_poison() = {};
    capped_warned_mask().store(0);
    room_refusals().clear_poison();
    *room_refusals().lock_ignore_poison() = {};
}

}  // namespace test_support

}  // namespace kestrune_tessary::detour::state
