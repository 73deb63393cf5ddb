/*
 * Simulates loaded map blocks and the spawning of assets in them. The constructor plants a lookup
 * and a spawn function at the addresses of the mapped build and registers a manager record.
 * place_player decides which blocks are loaded, the lookup turns a block id into that block's
 * record, and the spawn function takes the record and logs the request. Both planted functions
 * find their state through g_geometry and return 0 when no instance is set.
 */
#include "platform/host/sim/geometry.hpp"

#include <cstring>

#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

constexpr std::uintptr_t kPlayerMapBlock = 0x6D4;
constexpr std::uintptr_t kBlockId = 0x08;
constexpr std::uintptr_t kInstanceState = 0x1C;
constexpr std::uint8_t kPrologue[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x55, 0x56, 0x57, 0x48, 0x83, 0xEC, 0x40};

SimGeometry* g_geometry = nullptr;

}  // namespace

// The two builds in each pair share one address, here and in spawn_rva. Zero is the answer for a
// value outside the listed builds.
std::uint64_t SimGeometry::lookup_rva(HostBuild build) {
    switch (build) {
        case HostBuild::Ww2620:
        case HostBuild::Jp2621: return 0x6B2E40;
        case HostBuild::Ww2700:
        case HostBuild::Jp2701: return 0x6B3E70;
        case HostBuild::Ww2710:
        case HostBuild::Jp2711: return 0x6B3EE0;
    }
    return 0;
}

std::uint64_t SimGeometry::spawn_rva(HostBuild build) {
    switch (build) {
        case HostBuild::Ww2620:
        case HostBuild::Jp2621: return 0x6B3A90;
        case HostBuild::Ww2700:
        case HostBuild::Jp2701: return 0x6B4AC0;
        case HostBuild::Ww2710:
        case HostBuild::Jp2711: return 0x6B4B30;
    }
    return 0;
}

SimGeometry::SimGeometry(SimWorld& world) : world_(world) {
    SimHost& host = world_.host();
    manager_ = host.arena().allocate(0x100);
    // The build is dereferenced unchecked, so an executable image must be mapped before a
    // SimGeometry is constructed.
    host.define_function(lookup_rva(*host.build()), kPrologue, code_address(&SimGeometry::native_lookup));
    host.define_function(spawn_rva(*host.build()), kPrologue, code_address(&SimGeometry::native_spawn));
    host.set_singleton("CSWorldGeomMan", manager_);
    g_geometry = this;
}

SimGeometry::~SimGeometry() {
    if (g_geometry == this) g_geometry = nullptr;
}

// Makes the loaded set exactly this block plus its listed neighbours. Say block 1 lists 2 and
// block 2 lists nothing: moving from 1 to 2 keeps the record of 2 and drops 1, and moving back
// gives 1 a record at a newly allocated address. Pointers kept across a move may therefore be out
// of date.
void SimGeometry::place_player(std::uint32_t block) {
    // With no main player the loaded set still changes; only the player's own block word is left
    // unwritten.
    if (const std::uintptr_t player = world_.main_player()) mem::write<std::uint32_t>(player + kPlayerMapBlock, block);
    std::set<std::uint32_t> wanted{block};
    if (auto it = neighbours_.find(block); it != neighbours_.end()) wanted.insert(it->second.begin(), it->second.end());
    std::map<std::uint32_t, std::uintptr_t> next;
    for (std::uint32_t id : wanted) {
        if (auto it = blocks_.find(id); it != blocks_.end()) {
            next.emplace(id, it->second);
            continue;
        }
        // A block that loads again is a new record, as the game builds it anew.
        const std::uintptr_t record = world_.host().arena().allocate(0x40);
        mem::write<std::uint32_t>(record + kBlockId, id);
        next.emplace(id, record);
    }
    blocks_ = std::move(next);
}

// Replaces any earlier list for the block and takes effect at the next place_player. The relation
// runs one way: listing 2 under 1 doesn't load 1 when the player stands in 2.
void SimGeometry::also_loaded(std::uint32_t block, std::vector<std::uint32_t> neighbours) {
    neighbours_[block] = std::move(neighbours);
}

void SimGeometry::unregister() { world_.host().remove_singleton("CSWorldGeomMan"); }
void SimGeometry::register_again() { world_.host().set_singleton("CSWorldGeomMan", manager_); }

std::uint8_t SimGeometry::state_byte(std::uintptr_t instance) { return mem::read<std::uint8_t>(instance + kInstanceState); }

std::uintptr_t SimGeometry::native_lookup(std::uintptr_t manager, std::uint32_t block) {
    SimGeometry* self = g_geometry;
    // A manager address other than the registered record's finds nothing, even if the block is
    // loaded.
    if (self == nullptr || manager != self->manager_) return 0;
    const auto it = self->blocks_.find(block);
    return it == self->blocks_.end() ? 0 : it->second;
}

std::uintptr_t SimGeometry::native_spawn(std::uintptr_t block, const char* asset, const float* transform) {
    SimGeometry* self = g_geometry;
    // Turns away a null or very low block address, such as the 0 that native_lookup returns for a
    // block that isn't loaded, before the id is read from it.
    if (self == nullptr || block < mem::kLowestPointer || asset == nullptr || transform == nullptr) return 0;
    Spawn spawn;
    spawn.block = mem::read<std::uint32_t>(block + kBlockId);
    spawn.asset = asset;
    std::memcpy(spawn.transform.data(), transform, sizeof(float) * spawn.transform.size());
    // With none_ set, no instance is allocated and the state byte isn't written, but the request
    // is still logged below. A caller can thus tell a spawn that yielded nothing from one rejected
    // by the argument checks.
    if (!self->none_) {
        spawn.instance = self->world_.host().arena().allocate(0x40);
        mem::write<std::uint8_t>(spawn.instance + kInstanceState, 1);
    }
    self->spawns_.push_back(spawn);
    return spawn.instance;
}

}  // namespace platform::host::sim
