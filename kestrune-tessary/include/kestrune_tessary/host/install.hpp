#pragma once
// The add-item detour: installed once (retried every frame until it is), never removed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace kestrune_tessary::detour {

// The host's add-item function: (inventory object, item record, result area, 0) -> result.
using AddItemFn = std::uint64_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uint64_t);

// Installs the add-item hook when it is not installed yet. Nothing is patched unless the
// function's first bytes are the expected ones; every failure is an error text, and the caller
// tries again on a later frame.
std::expected<void, std::string> install_add_item_hook();

bool add_item_hook_installed();

// The unpatched add-item function (the detour's trampoline); nothing before the detour exists.
AddItemFn add_item_trampoline();

}  // namespace kestrune_tessary::detour

namespace kestrune_tessary::detour {

// Replaces slot `slot` of a virtual table: makes the slot writable, saves the pointer that is there
// into `saved` before the new one is stored (so a call that reaches the new function finds the
// previous one), restores the protection and returns the previous pointer. When the slot cannot be
// made writable it stays as it is and 0 comes back.
std::uintptr_t swap_vtable_slot(std::uintptr_t vtable, std::size_t slot, std::uintptr_t replacement,
                                 std::atomic<std::uintptr_t>& saved);

}  // namespace kestrune_tessary::detour
