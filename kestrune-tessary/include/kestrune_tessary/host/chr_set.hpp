#pragma once
// The host's characters: `WorldChrMan`'s character sets (the main set, the 196 world-block sets,
// and the player, ghost and summon sets), the fields of a character instance, and the host's
// SpEffect add and remove on a character. Every address read here is host memory and good for
// the current frame only.

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>

#include "platform/host/memory.hpp"

namespace kestrune_tessary::chr_set {

// Offsets into host records.
inline constexpr std::uintptr_t kMainSet = 0x10;
inline constexpr std::uintptr_t kPlayerSet = 0x18;
inline constexpr std::uintptr_t kGhostSet = 0x20;
inline constexpr std::uintptr_t kSummonSet = 0x28;
inline constexpr std::uintptr_t kBlockSets = 0x40;
inline constexpr std::size_t kWorldBlockSets = 196;
inline constexpr std::uintptr_t kSetEntries = 0x08;
inline constexpr std::uintptr_t kSetCount = 0x10;
inline constexpr std::size_t kEntrySize = 0x10;
inline constexpr std::uintptr_t kEntryLoadStatus = 0x08;

inline constexpr std::uintptr_t kKeyLow = 0x08;
inline constexpr std::uintptr_t kKeyHigh = 0x0C;
inline constexpr std::uintptr_t kNpcParamId = 0x60;
inline constexpr std::uintptr_t kNpcId = 0x64;
inline constexpr std::uintptr_t kChrType = 0x68;
inline constexpr std::uintptr_t kTeamType = 0x6C;
inline constexpr std::uintptr_t kSpEffectHolder = 0x178;
inline constexpr std::uintptr_t kLastHitBy = 0x180;
inline constexpr std::uintptr_t kModuleHolder = 0x190;
inline constexpr std::uintptr_t kPhysicsModule = 0x198;
inline constexpr std::uintptr_t kPhysicsPosition = 0x70;
inline constexpr std::uintptr_t kDataHp = 0x138;
inline constexpr std::uintptr_t kDataMaxHp = 0x13C;
inline constexpr std::uintptr_t kNodeNext = 0x30;
inline constexpr std::uintptr_t kNodeId = 0x08;
inline constexpr std::uintptr_t kNodeRow = 0x00;
inline constexpr std::uintptr_t kNodeRemaining = 0x0C;

enum class SetName : std::uint8_t { Main, Player, Ghost, Summon };

// `WorldChrMan`, or 0 while no world is loaded.
std::uintptr_t world_chr_man();
// A set's record (0 when the manager has none there).
std::uintptr_t named_set(std::uintptr_t world, SetName name);
std::uintptr_t block_set(std::uintptr_t world, std::size_t index);

// Calls `fn(character, load status)` for every non-empty entry of the set, in entry order.
template <class Fn>
void for_each_entry(std::uintptr_t set, Fn&& fn) {
    namespace mem = platform::host::memory;
    if (!mem::plausible_pointer(set)) return;
    const std::uintptr_t entries = mem::read_pointer(set + kSetEntries);
    if (!mem::plausible_pointer(entries)) return;
    const std::uint32_t count = mem::read<std::uint32_t>(set + kSetCount);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uintptr_t entry = entries + std::uintptr_t{i} * kEntrySize;
        const std::uintptr_t chr = mem::read_pointer(entry);
        if (!mem::plausible_pointer(chr)) continue;
        fn(chr, mem::read<std::uint8_t>(entry + kEntryLoadStatus));
    }
}

// The main set, then the 196 world-block sets.
template <class Fn>
void for_each_world_character(std::uintptr_t world, Fn&& fn) {
    for_each_entry(named_set(world, SetName::Main), fn);
    for (std::size_t i = 0; i < kWorldBlockSets; ++i) for_each_entry(block_set(world, i), fn);
}

struct InstanceWords {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    bool operator==(const InstanceWords&) const = default;
};

InstanceWords instance_key(std::uintptr_t chr);
std::int32_t npc_param_id(std::uintptr_t chr);
std::uint32_t npc_id(std::uintptr_t chr);
std::uint32_t chr_type(std::uintptr_t chr);
std::uint8_t team_type(std::uintptr_t chr);
std::int32_t hp(std::uintptr_t chr);
std::int32_t max_hp(std::uintptr_t chr);
// The handle of the character that last hit this one (low word 0xFFFFFFFF: nothing has).
std::uint64_t last_hit_by(std::uintptr_t chr);
// x, y, z from the physics module; nothing without one.
std::optional<std::array<float, 3>> position(std::uintptr_t chr);

// No character carries anywhere near this many; a list that goes on longer is corrupt or loops.
inline constexpr std::size_t kSpEffectWalkCap = 512;

// Calls `fn(id)` for every SpEffect the character carries, in list order, for at most
// `kSpEffectWalkCap` entries.
template <class Fn>
void for_each_speffect(std::uintptr_t chr, Fn&& fn) {
    namespace mem = platform::host::memory;
    const std::uintptr_t holder = mem::read_pointer(chr + kSpEffectHolder);
    if (!mem::plausible_pointer(holder)) return;
    std::size_t walked = 0;
    for (std::uintptr_t node = mem::read_pointer(holder + 0x08); mem::plausible_pointer(node) && walked < kSpEffectWalkCap;
         node = mem::read_pointer(node + kNodeNext), ++walked) {
        fn(mem::read<std::uint32_t>(node + kNodeId));
    }
}

// As `for_each_speffect`, with each entry's SpEffectParam row pointer (0 while the host has not
// resolved it yet): `fn(id, row)`.
template <class Fn>
void for_each_speffect_entry(std::uintptr_t chr, Fn&& fn) {
    namespace mem = platform::host::memory;
    const std::uintptr_t holder = mem::read_pointer(chr + kSpEffectHolder);
    if (!mem::plausible_pointer(holder)) return;
    std::size_t walked = 0;
    for (std::uintptr_t node = mem::read_pointer(holder + 0x08); mem::plausible_pointer(node) && walked < kSpEffectWalkCap;
         node = mem::read_pointer(node + kNodeNext), ++walked) {
        fn(mem::read<std::uint32_t>(node + kNodeId), mem::read_pointer(node + kNodeRow));
    }
}

// The remaining time (seconds) of the first entry with this id; nothing when the character does
// not carry it.
std::optional<float> speffect_remaining(std::uintptr_t chr, std::uint32_t id);

// The host's SpEffect functions. One that cannot be resolved for the running build is a broken
// invariant.
void add_speffect(std::uintptr_t chr, std::uint32_t id);
void remove_speffect(std::uintptr_t chr, std::uint32_t id);

}  // namespace kestrune_tessary::chr_set
