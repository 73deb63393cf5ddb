/*
 * Requests a warp to a grace by calling the game's own LuaWarp function. warp_to_grace first
 * refuses on conditions of the moment, then resolves the function and a live manager, and makes
 * the call with two pointers read from that manager. Each refusal returns an error text and leaves
 * LuaWarp uncalled. The state kept between calls is one flag for a log line.
 */
#include "kestrune_tessary/host/warp.hpp"

#include <atomic>

#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/host_slots.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/host/warp_hook.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::warp {

namespace {

constexpr std::string_view kTarget = "kestrune_tessary::warp";
namespace mem = platform::host::memory;
using LuaWarpFn = std::uint64_t (*)(std::uintptr_t, std::uintptr_t, std::uint32_t);

std::atomic<bool> g_confirmed{false};

// The manager a warp will use; the candidate number and the slot offset are kept for the log line.
struct Manager {
    std::uintptr_t pointer;
    int candidate;
    std::uint64_t slot_rva;
};

// A candidate is alive when the manager and both of the fields the warp takes are real pointers.
std::optional<Manager> alive_candidate(std::uintptr_t base, detour::PinnedSlot slot, int number) {
    const std::uint64_t rva = detour::pinned_rva(slot);
    const std::uintptr_t manager = mem::read_pointer(base + rva);
    // The manager must pass this test before its fields at +0x08 and +0x18 are read through it.
    if (manager < mem::kLowestPointer) return std::nullopt;
    if (mem::read_pointer(manager + 0x08) < mem::kLowestPointer) return std::nullopt;
    if (mem::read_pointer(manager + 0x18) < mem::kLowestPointer) return std::nullopt;
    return Manager{manager, number, rva};
}

}  // namespace

std::uint64_t lua_warp_rva() { return detour::pinned_rva(detour::PinnedSlot::LuaWarp); }

std::expected<void, std::string> warp_to_grace(std::uint32_t grace_entity_id) {
    // An empty slot counts as no hold, so the warp goes on.
    if (const auto held = host_slots::get(host_slots::slots().warp_held); held && held()) {
        return std::unexpected(std::string("close the respec menu before warping"));
    }
    if (game::main_player() == 0) {
        return std::unexpected(std::string("not in world (menu/load) -- warp needs a placed player"));
    }
    auto base = detour::module_base();
    if (!base) return std::unexpected(std::string("no module base for kestrune.exe"));
    const std::uintptr_t target = *base + lua_warp_rva();
    // With the hook installed the first bytes are the hook's patch, not the function's own.
    if (!warp_hook::installed() && !detour::prologue_matches(target, detour::kLuaWarpPrologue)) {
        return std::unexpected(std::string("LuaWarp signature mismatch -- pinned 2.6.2.0 RVA stale for this build"));
    }
    // Slot A wins when both candidates are alive; B is tried only after A has failed.
    auto manager = alive_candidate(*base, detour::PinnedSlot::LuaEventManA, 1);
    if (!manager) manager = alive_candidate(*base, detour::PinnedSlot::LuaEventManB, 2);
    if (!manager) return std::unexpected(std::string("CSLuaEventManager not resolvable (both candidates dead)"));
    // exchange returns the old value, so a single caller writes this line even if two arrive
    // together.
    if (!g_confirmed.exchange(true)) {
        ks_base::log::info(kTarget, "warp: CSLuaEventManager CONFIRM candidate {} (*(base+{:#x}) = {:#x})",
                          manager->candidate, manager->slot_rva, manager->pointer);
    }
    // A smaller id would wrap round in the unsigned subtraction below and become a huge argument.
    if (grace_entity_id < 1000) {
        return std::unexpected(std::string("grace id underflow (expected a full grace entity id like 11102950)"));
    }
    // LuaWarp is given the entity id less 1000: 11102950 becomes 11101950.
    const std::uint32_t argument = grace_entity_id - 1000;
    const std::uintptr_t callable = platform::host::current().callable(target);
    if (callable == 0) {
        return std::unexpected(std::string("LuaWarp signature mismatch -- pinned 2.6.2.0 RVA stale for this build"));
    }
    const auto warp = platform::host::as_function<LuaWarpFn>(callable);
    // The order matters, and the compiler cannot check it because both are plain integers: the
    // field at +0x18 goes first, the one at +0x08 second. The result is dropped, so success means
    // that the warp was requested, not that the player has arrived.
    warp(mem::read_pointer(manager->pointer + 0x18), mem::read_pointer(manager->pointer + 0x08), argument);
    ks_base::log::info(kTarget, "warp: requested grace warp to {} (arg {})", grace_entity_id, argument);
    return {};
}

namespace test_support {
void reset_confirmation() { g_confirmed.store(false); }
}  // namespace test_support

}  // namespace kestrune_tessary::warp
