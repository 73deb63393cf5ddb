#include "kestrune_tessary/host/inventory_ptr.hpp"

#include "host/detour_state.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::detour {

namespace mem = platform::host::memory;

InventoryPtrState inventory_ptr_state() {
    const auto& p = state::inventory_ptr();
    InventoryPtrState out;
    out.pointer = p.pointer.load();
    out.captured_epoch = p.captured_epoch.load();
    out.current_epoch = p.current_epoch.load();
    out.add_item_seen = p.seen.load();
    if (p.warped.load()) out.last_warp_ms = p.last_warp_ms.load();
    return out;
}

std::optional<std::uint64_t> usable_inventory_ptr() {
    const auto& p = state::inventory_ptr();
    // The epochs before the pointer: a writer publishes the pointer before its epoch.
    if (p.captured_epoch.load() != p.current_epoch.load()) return std::nullopt;
    const std::uint64_t pointer = p.pointer.load();
    if (pointer < mem::kLowestPointer) return std::nullopt;
    // A character loaded while the tick did not run (the connection was down) leaves no world
    // edge behind: the pointer is the previous character's bag as long as the host's slot says
    // otherwise.
    if (auto slot = pinned_address(PinnedSlot::InventorySlot); slot && in_image(*slot, sizeof(std::uint64_t))) {
        if (mem::read_pointer(*slot) != pointer) return std::nullopt;
    }
    return pointer;
}

bool inventory_ptr_usable() { return usable_inventory_ptr().has_value(); }

void prime_inventory_ptr() {
    if (inventory_ptr_usable()) return;
    if (game::main_player() == 0) return;
    auto& p = state::inventory_ptr();
    // Sampled before the hold check and the slot read, so a warp request from here on leaves what
    // the slot yields tagged with the retired epoch.
    const std::uint64_t epoch = p.current_epoch.load();
    if (p.warped.load()) {
        // The warp hook may stamp a time later than this thread's reading of the clock.
        const std::uint64_t now = detour_clock_ms();
        const std::uint64_t warped_at = p.last_warp_ms.load();
        if (now <= warped_at || now - warped_at < kPrimerHoldMs) return;
    }
    auto slot = pinned_address(PinnedSlot::InventorySlot);
    if (!slot || !in_image(*slot, sizeof(std::uint64_t))) return;
    const std::uint64_t pointer = mem::read_pointer(*slot);
    if (pointer < mem::kLowestPointer) return;
    if (!state::publish_inventory_ptr(pointer, epoch)) return;
    ks_base::log::info(state::kTarget, "primed inventory pointer from rva-slot @ {:#x} (no pickup needed)", pointer);
}

std::uint64_t retire_inventory_ptr_at_world_edge() {
    const std::uint64_t epoch = advance_inventory_epoch();
    ks_base::log::info(state::kTarget,
                      "inventory-ptr: retired at world edge (epoch {}) -- re-priming before the next grant", epoch);
    if (auto tally = state::pot_cap_tally().lock()) {
        if (auto report = ks_logic::pot_cap_tally::take_report(**tally)) {
            ks_base::log::warn(state::kTarget, "{} [epoch {}]", *report, epoch);
        }
    }
    return epoch;
}

std::uint64_t advance_inventory_epoch() { return state::inventory_ptr().current_epoch.fetch_add(1) + 1; }

void retire_inventory_ptr_at_warp() {
    auto& p = state::inventory_ptr();
    p.last_warp_ms.store(detour_clock_ms());
    p.warped.store(true);
    const std::uint64_t epoch = advance_inventory_epoch();
    ks_base::log::info(state::kTarget, "inventory-ptr: retired at warp request (epoch {}); primer held {}ms", epoch,
                      kPrimerHoldMs);
}

}  // namespace kestrune_tessary::detour
