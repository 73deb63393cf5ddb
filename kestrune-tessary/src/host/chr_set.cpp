/*
 * Reads character data at fixed offsets in the host's memory and calls two host functions that add
 * or remove a SpEffect. world_chr_man gives the address that named_set and block_set start from,
 * and the other readers take a character address from the caller. Nothing is cached, so each call
 * follows the pointers afresh. A broken link on the way yields 0 or an empty optional, while a
 * host function that cannot be resolved ends in a panic.
 */
#include "kestrune_tessary/host/chr_set.hpp"

#include <fmt/format.h>

#include <array>

#include "kestrune_tessary/host/game_version_gate.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "platform/host/host.hpp"
#include "ks_base/panic.hpp"

namespace kestrune_tessary::chr_set {

namespace {

namespace mem = platform::host::memory;

using AddFn = void (*)(std::uintptr_t, std::uint32_t, std::uint32_t);
using RemoveFn = void (*)(std::uintptr_t, std::uint32_t);

// Where each build keeps the two functions; a failed detection uses the 2.6.2.0 row, as the
// other pinned places do.
struct SpEffectRow {
    std::uint64_t add;
    std::uint64_t remove;
};
constexpr SpEffectRow kA{0x4FA7E0, 0x4FAB50};
constexpr SpEffectRow kB{0x4FB830, 0x4FBBA0};
constexpr SpEffectRow kC{0x4FB890, 0x4FBC00};
// Indexed by the number rva_row_index returns, so several builds can share one pair of offsets:
// index 2 and index 5 both lead to kB, for instance. Entry 0 doubles as the fallback in own_row
// and has to stay valid for that use.
constexpr std::array<const SpEffectRow*, 7> kRows{&kA, &kA, &kB, &kC, &kA, &kB, &kC};

const SpEffectRow& own_row() {
    const std::size_t index = game_version_gate::rva_row_index(game_version_gate::game_version());
    // An index past the table, such as 7, is turned into 0 and selects kA.
    return *kRows[index < kRows.size() ? index : 0];
}

// Turns an offset into a callable address by adding the module base. The result is never 0,
// because each failure panics with the function's name, so callers can call it without a check.
std::uintptr_t resolve(std::uint64_t rva, std::string_view name) {
    auto base = detour::module_base();
    if (!base) ks_base::panic(fmt::format("SpEffect {}: {}", name, base.error()));
    const std::uintptr_t entry = *base + rva;
    // The image check comes first, so callable is only asked about an address inside the loaded
    // module.
    const std::uintptr_t fn = detour::in_image(entry, 1) ? platform::host::current().callable(entry) : 0;
    if (fn == 0) ks_base::panic(fmt::format("SpEffect {}: no host function at {:#x}", name, entry));
    return fn;
}

// Two hops: the character holds a pointer to a holder, whose first field is the data module. Only
// the holder is checked here, so callers must test the returned address themselves.
std::uintptr_t data_module(std::uintptr_t chr) {
    const std::uintptr_t holder = mem::read_pointer(chr + kModuleHolder);
    return mem::plausible_pointer(holder) ? mem::read_pointer(holder) : 0;
}

}  // namespace

std::uintptr_t world_chr_man() {
    auto found = platform::host::current().find_singleton("WorldChrMan");
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

// Returns the pointer as read, without a plausibility check. A value outside the enum falls
// through the switch to 0.
std::uintptr_t named_set(std::uintptr_t world, SetName name) {
    if (!mem::plausible_pointer(world)) return 0;
    switch (name) {
        case SetName::Main: return mem::read_pointer(world + kMainSet);
        case SetName::Player: return mem::read_pointer(world + kPlayerSet);
        case SetName::Ghost: return mem::read_pointer(world + kGhostSet);
        case SetName::Summon: return mem::read_pointer(world + kSummonSet);
    }
    return 0;
}

std::uintptr_t block_set(std::uintptr_t world, std::size_t index) {
    if (!mem::plausible_pointer(world) || index >= kWorldBlockSets) return 0;
    // The sets are an array of 8-byte pointers, so index 3 is read 24 bytes past kBlockSets.
    return mem::read_pointer(world + kBlockSets + 8 * index);
}

InstanceWords instance_key(std::uintptr_t chr) {
    return {mem::read<std::uint32_t>(chr + kKeyLow), mem::read<std::uint32_t>(chr + kKeyHigh)};
}
std::int32_t npc_param_id(std::uintptr_t chr) { return mem::read<std::int32_t>(chr + kNpcParamId); }
std::uint32_t npc_id(std::uintptr_t chr) { return mem::read<std::uint32_t>(chr + kNpcId); }
std::uint32_t chr_type(std::uintptr_t chr) { return mem::read<std::uint32_t>(chr + kChrType); }
std::uint8_t team_type(std::uintptr_t chr) { return mem::read<std::uint8_t>(chr + kTeamType); }

// A result of 0 can mean zero points or an unreachable data module; the caller cannot tell which.
std::int32_t hp(std::uintptr_t chr) {
    const std::uintptr_t data = data_module(chr);
    return mem::plausible_pointer(data) ? mem::read<std::int32_t>(data + kDataHp) : 0;
}

std::int32_t max_hp(std::uintptr_t chr) {
    const std::uintptr_t data = data_module(chr);
    return mem::plausible_pointer(data) ? mem::read<std::int32_t>(data + kDataMaxHp) : 0;
}

std::uint64_t last_hit_by(std::uintptr_t chr) { return mem::read<std::uint64_t>(chr + kLastHitBy); }

std::optional<std::array<float, 3>> position(std::uintptr_t chr) {
    const std::uintptr_t physics = mem::read_pointer(chr + kPhysicsModule);
    if (!mem::plausible_pointer(physics)) return std::nullopt;
    // Three consecutive 4-byte floats, hence the offsets 0, 4 and 8.
    return std::array<float, 3>{mem::read<float>(physics + kPhysicsPosition), mem::read<float>(physics + kPhysicsPosition + 4),
                                mem::read<float>(physics + kPhysicsPosition + 8)};
}

// Walks a linked list and returns the value of the first node with this id. An empty result covers
// a missing holder, an id that is not in the list and a walk that reached the cap.
std::optional<float> speffect_remaining(std::uintptr_t chr, std::uint32_t id) {
    const std::uintptr_t holder = mem::read_pointer(chr + kSpEffectHolder);
    if (!mem::plausible_pointer(holder)) return std::nullopt;
    std::size_t walked = 0;
    // The cap ends the walk even if the links form a loop.
    for (std::uintptr_t node = mem::read_pointer(holder + 0x08); mem::plausible_pointer(node) && walked < kSpEffectWalkCap;
         node = mem::read_pointer(node + kNodeNext), ++walked) {
        if (mem::read<std::uint32_t>(node + kNodeId) == id) return mem::read<float>(node + kNodeRemaining);
    }
    return std::nullopt;
}

void add_speffect(std::uintptr_t chr, std::uint32_t id) {
    platform::host::as_function<AddFn>(resolve(own_row().add, "add"))(chr, id, 0);
}

void remove_speffect(std::uintptr_t chr, std::uint32_t id) {
    platform::host::as_function<RemoveFn>(resolve(own_row().remove, "remove"))(chr, id);
}

}  // namespace kestrune_tessary::chr_set
