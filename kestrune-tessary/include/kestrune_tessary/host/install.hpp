#pragma once
// The add-item detour: installed once (retried every frame until it is), never removed.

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
