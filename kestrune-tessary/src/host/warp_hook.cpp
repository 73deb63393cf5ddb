/*
 * Places a detour on LuaWarp so that warps through that function also run the features' handlers.
 * install() publishes the trampoline and the detour in a cell of the shared detour state, which
 * installed() and on_lua_warp read. The hook runs warp_starting and retires the inventory pointer,
 * calls the game's function through the trampoline, and then gives the argument to warp_made.
 */
#include "kestrune_tessary/host/warp_hook.hpp"

#include <memory>

#include "host/detour_state.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

namespace kestrune_tessary::warp_hook {

namespace {
constexpr std::string_view kTarget = "kestrune_tessary::warp_hook";
using LuaWarpFn = std::uint64_t (*)(std::uintptr_t, std::uintptr_t, std::uint32_t);
}  // namespace

void install() {
    auto& attempted = detour::state::warp_attempted();
    // The plain load spares later calls a write, and the exchange lets one of several racing
    // callers through. The flag is set before the checks below, so a failed attempt is not
    // repeated either.
    if (attempted.load() || attempted.exchange(true)) return;
    auto base = detour::module_base();
    if (!base) {
        ks_base::log::warn(kTarget, "LuaWarp hook NOT installed: no module base for kestrune.exe");
        return;
    }
    const std::uintptr_t target = *base + warp::lua_warp_rva();
    auto& cell = detour::state::warp_cell();
    // The bytes are compared only while the cell is empty, because a stored detour has already
    // patched them.
    if (cell.detour.load() == nullptr && !detour::prologue_matches(target, detour::kLuaWarpPrologue)) {
        ks_base::log::warn(kTarget,
                          "LuaWarp hook NOT installed: signature mismatch @ {:#x} (pinned 2.6.2.0 RVA stale for this "
                          "build) — menu warps fall back to the per-tick capital latch",
                          target);
        return;
    }
    auto created = platform::host::current().create_detour(target, platform::host::code_address(&on_lua_warp));
    if (!created) {
        ks_base::log::warn(kTarget, "LuaWarp hook NOT installed: the detour facility refused it: {}",
                          created.error().message);
        return;
    }
    std::unique_ptr<platform::host::Detour> hook = std::move(*created);
    // This must come before enable(): from then on the game can enter on_lua_warp, which would
    // find 0 here and lose the warp.
    cell.trampoline.store(hook->trampoline());
    if (auto enabled = hook->enable(); !enabled) {
        // The trampoline goes with the detour that is destroyed on return.
        cell.trampoline.store(0);
        ks_base::log::warn(kTarget, "LuaWarp hook NOT installed: enable failed: {}", enabled.error().message);
        return;
    }
    platform::host::Detour* expected = nullptr;
    // Once the cell holds the pointer, release() keeps the unique_ptr from destroying a live
    // detour and its trampoline on return.
    if (cell.detour.compare_exchange_strong(expected, hook.get())) hook.release();
    ks_base::log::info(kTarget,
                      "LuaWarp hook installed @ {:#x} -- every warp (menu or client) logs its target and reconciles 9116",
                      *base + warp::lua_warp_rva());
}

bool installed() { return detour::state::warp_cell().detour.load() != nullptr; }

std::uint64_t on_lua_warp(std::uintptr_t context, std::uintptr_t manager_part, std::uint32_t argument) {
    std::uint64_t result = 0;
    // Read once, so that the test for 0 and the call below use the same value.
    const std::uintptr_t unpatched = detour::state::warp_cell().trampoline.load();
    ks_base::catch_at_entry("LuaWarp hook", [&] {
        ks_base::log::info(kTarget, "LuaWarp hook: target {} (menu or client)", argument);
        if (const auto starting = host_slots::get(host_slots::slots().warp_starting)) starting();
        detour::retire_inventory_ptr_at_warp();
    });
    // No failure before the call may stop the player's warp.
    if (unpatched == 0) {
        // Calling the patched address instead would enter this hook again, so the warp is dropped
        // and the result stays 0.
        ks_base::catch_at_entry("LuaWarp hook", [] {
            ks_base::log::error(kTarget, "LuaWarp hook: trampoline missing (enable/set race?) — warp swallowed");
        });
    } else {
        result = platform::host::as_function<LuaWarpFn>(unpatched)(context, manager_part, argument);
    }
    // Runs after the game's function has returned. For a warp from warp_to_grace the argument is
    // the entity id less 1000, not the full id.
    const bool intercepted = ks_base::catch_at_entry("LuaWarp hook", [&] {
        if (const auto made = host_slots::get(host_slots::slots().warp_made)) made(argument);
    });
    if (!intercepted) {
        // The log call has a guard of its own, so a failure in it does not cost the game its
        // result.
        ks_base::catch_at_entry("LuaWarp hook", [] {
            ks_base::log::error(kTarget, "LuaWarp hook: capital_warp_intercept panicked; suppressed (warp unaffected)");
        });
    }
    return result;
}

}  // namespace kestrune_tessary::warp_hook
