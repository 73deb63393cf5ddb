#pragma once
// The simulated host's world geometry: `CSWorldGeomMan` with the geometry blocks the game holds
// loaded around the player, the host's block lookup and geometry spawn at their pinned places,
// and the player's current map block id that decides which blocks are loaded.
//
//   sim::SimGeometry geom(world);          // after SimCharacters (the player's position)
//   geom.place_player(0x3C2A2400);         // m60_42_36_00: that block loads, the previous unloads
//   geom.spawns();                         // what the client spawned, with asset and transform
//
// Records and functions (offsets and calls the client makes):
//   main player: current map block id (u32) at 0x6D4.
//   geometry block: its block id (u32) at 0x08.
//   spawned instance: state byte (u8) at 0x1C, 1 when spawned.
//   block lookup (pinned): (manager, block id u32) -> the loaded block, or 0.
//   spawn (pinned): (block, asset name: NUL-terminated text, transform: ten f32 in this order:
//     position x, y, z, 0; rotation x, y, z; scale x, y, z) -> the new instance, or 0.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

class SimGeometry {
public:
    struct Spawn {
        std::uint32_t block = 0;
        std::string asset;
        std::array<float, 10> transform{};
        std::uintptr_t instance = 0;
    };

    // Registers `CSWorldGeomMan` and defines the two functions in the image.
    explicit SimGeometry(SimWorld& world);
    ~SimGeometry();
    SimGeometry(const SimGeometry&) = delete;
    SimGeometry& operator=(const SimGeometry&) = delete;

    static std::uint64_t lookup_rva(HostBuild build);
    static std::uint64_t spawn_rva(HostBuild build);

    // The player stands in `block`: its current map block id is written and the loaded blocks
    // become that one and the ones `also_loaded` names for it.
    void place_player(std::uint32_t block);
    void also_loaded(std::uint32_t block, std::vector<std::uint32_t> neighbours);
    bool loaded(std::uint32_t block) const { return blocks_.contains(block); }

    // While set, spawn returns none (an asset the host cannot place).
    void spawn_returns_none(bool on) { none_ = on; }
    // `CSWorldGeomMan` leaves the host's reflection / is back.
    void unregister();
    void register_again();

    const std::vector<Spawn>& spawns() const { return spawns_; }
    static std::uint8_t state_byte(std::uintptr_t instance);

    static std::uintptr_t native_lookup(std::uintptr_t manager, std::uint32_t block);
    static std::uintptr_t native_spawn(std::uintptr_t block, const char* asset, const float* transform);

private:
    SimWorld& world_;
    std::uintptr_t manager_ = 0;
    std::map<std::uint32_t, std::uintptr_t> blocks_;  // loaded: id -> block record
    std::map<std::uint32_t, std::vector<std::uint32_t>> neighbours_;
    std::vector<Spawn> spawns_;
    bool none_ = false;
};

}  // namespace platform::host::sim
