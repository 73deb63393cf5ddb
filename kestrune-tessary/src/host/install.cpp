/*
 * Detours the host's add-item function and, separately, swaps single entries in a vtable.
 * install_add_item_hook publishes its results through the shared add-item cell: the trampoline
 * address first, then the detour pointer, whose non-null value is what add_item_hook_installed
 * reports. add_item_trampoline turns the stored address back into a callable function and yields
 * null while none is stored.
 */
#include "kestrune_tessary/host/install.hpp"

#include <fmt/format.h>

#include "host/detour_state.hpp"
#include "kestrune_tessary/host/add_item.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "platform/host/memory.hpp"
#include "platform/os/input.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::detour {

std::expected<void, std::string> install_add_item_hook() {
    auto& cell = state::add_item_cell();
    // A repeated call succeeds without touching the host again.
    if (cell.detour.load() != nullptr) return {};
    auto target = pinned_address(PinnedSlot::AddItemFunc);
    if (!target) return std::unexpected(target.error());
    // The address is pinned for one build, so the bytes there are compared first; patching on a
    // mismatch would overwrite unrelated code.
    if (!prologue_matches(*target, kAddItemPrologue)) {
        return std::unexpected(fmt::format("AddItemFunc signature mismatch @ {:#x} — pinned RVA stale for this build ({})",
                                           *target, game_version_gate::detect_game_version()));
    }
    auto& host = platform::host::current();
    auto created = host.create_detour(*target, platform::host::code_address(&on_add_item));
    if (!created) return std::unexpected(created.error().message);
    std::unique_ptr<platform::host::Detour> detour = std::move(*created);
    // Once enable() succeeds the host can enter the detour at any moment, so the trampoline has to
    // be readable before that.
    cell.trampoline.store(detour->trampoline());
    if (auto enabled = detour->enable(); !enabled) {
        // The trampoline goes with the detour that is destroyed on return.
        cell.trampoline.store(0);
        return std::unexpected(enabled.error().message);
    }

    platform::host::Detour* expected = nullptr;
    if (cell.detour.compare_exchange_strong(expected, detour.get())) {
        detour.release();  // lives for the rest of the process
        ks_base::log::info(state::kTarget, "AddItemFunc detour installed @ {:#x}", *target);
    }
    return {};
}

bool add_item_hook_installed() { return state::add_item_cell().detour.load() != nullptr; }

AddItemFn add_item_trampoline() {
    const std::uintptr_t t = state::add_item_cell().trampoline.load();
    return t == 0 ? nullptr : platform::host::as_function<AddItemFn>(t);
}

}  // namespace kestrune_tessary::detour

namespace kestrune_tessary::detour {

std::uintptr_t swap_vtable_slot(std::uintptr_t vtable, std::size_t slot, std::uintptr_t replacement,
                                std::atomic<std::uintptr_t>& saved) {
    namespace os_input = platform::os::input;
    const std::uintptr_t at = vtable + slot * sizeof(std::uintptr_t);
    std::uint32_t previous_protection = 0;
    // On failure the slot and `saved` are both left as they were, and 0 tells the caller that
    // nothing was swapped.
    if (!os_input::virtual_protect(at, sizeof(std::uintptr_t), os_input::kPageReadWrite, &previous_protection)) return 0;
    const std::uintptr_t previous = platform::host::memory::read<std::uintptr_t>(at);
    // Published before the slot changes, so a replacement that is called right after the write
    // already finds the original to forward to.
    saved.store(previous, std::memory_order_release);
    platform::host::memory::write<std::uintptr_t>(at, replacement);
    std::uint32_t ignored = 0;
    os_input::virtual_protect(at, sizeof(std::uintptr_t), previous_protection, &ignored);
    return previous;
}

}  // namespace kestrune_tessary::detour
