/*
 * Reads fog walls from the slot data and spawns them in the world while their open flag is off.
 * configure turns the JSON into a FogWallConfig, dropping entries that read_wall rejects, and the
 * caller passes that config to tick. tick finds the geometry manager, asks it for the wall's map
 * block and calls the host's spawn function once for as long as the block stays available. The
 * drawn mark in each wall carries that state between ticks.
 */
#include "kestrune_tessary/progression/fogwall.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/pinned.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/host/game_version_gate.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace kestrune_tessary::fogwall {

namespace {

namespace mem = platform::host::memory;
using boost::json::value;

// The main player's current map block id.
constexpr std::uintptr_t kPlayerMapBlock = 0x6D4;
// The spawned instance's state byte, cleared so the wall stands as placed.
constexpr std::uintptr_t kInstanceState = 0x1C;

using LookupFn = std::uintptr_t (*)(std::uintptr_t, std::uint32_t);
using SpawnFn = std::uintptr_t (*)(std::uintptr_t, const char*, const float*);

// Offsets of the two host functions from the module base, which resolve turns into callable
// addresses.
struct GeometryRow {
    std::uint64_t lookup;
    std::uint64_t spawn;
};
constexpr GeometryRow kA{0x6B2E40, 0x6B3A90};
constexpr GeometryRow kB{0x6B3E70, 0x6B4AC0};
constexpr GeometryRow kC{0x6B3EE0, 0x6B4B30};
// Indexed by the row number of the game version; versions with equal offsets share a row. The
// order must match rva_row_index.
constexpr std::array<const GeometryRow*, 7> kRows{&kA, &kA, &kB, &kC, &kA, &kB, &kC};

const GeometryRow& own_row() {
    const std::size_t index = game_version_gate::rva_row_index(game_version_gate::game_version());
    // An index beyond the table selects the first row.
    return *kRows[index < kRows.size() ? index : 0];
}

// Gives 0 when the module base is unknown or the address lies outside the image, and callers take
// 0 as "not available".
std::uintptr_t resolve(std::uint64_t rva) {
    auto base = detour::module_base();
    if (!base) return 0;
    const std::uintptr_t entry = *base + rva;
    return detour::in_image(entry, 1) ? platform::host::current().callable(entry) : 0;
}

std::uintptr_t geom_man() {
    auto found = platform::host::current().find_singleton("CSWorldGeomMan");
    return found && mem::plausible_pointer(*found) ? *found : 0;
}

// JSON keeps whole numbers and fractions as different kinds, so 3 and 3.0 both have to be accepted
// here. Any other kind counts as absent.
std::optional<double> number(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return std::nullopt;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return std::nullopt;
}

// Keeps the bit pattern of negative numbers, so -1 masked with 0xFF gives 255. Fractions are
// refused.
std::optional<std::uint64_t> integer_bits(const value& v) {
    if (v.is_int64()) return static_cast<std::uint64_t>(v.get_int64());
    if (v.is_uint64()) return v.get_uint64();
    return std::nullopt;
}

std::string text_or(const boost::json::object& o, std::string_view key, std::string_view fallback) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
}

}  // namespace

// Only a missing or unusable openFlag rejects the entry. A wall lacking a block or position is
// still returned and counted by configure as awaiting its transform.
std::optional<FogWall> read_wall(const value& element) {
    const auto* o = element.if_object();
    if (o == nullptr) return std::nullopt;
    const auto* flag = o->if_contains("openFlag");
    if (flag == nullptr) return std::nullopt;
    std::optional<std::uint32_t> open;
    // A negative flag leaves open empty and so rejects the wall.
    if (flag->is_int64() && flag->get_int64() >= 0) open = static_cast<std::uint32_t>(flag->get_int64());
    if (flag->is_uint64()) open = static_cast<std::uint32_t>(flag->get_uint64());
    if (!open) return std::nullopt;

    FogWall wall;
    wall.open_flag = *open;
    wall.asset = text_or(*o, "asset", kDefaultAsset);
    wall.label = text_or(*o, "label", kDefaultLabel);
    // blockId wins over block, but a blockId that is not an integer falls through to the array
    // form.
    if (const auto* id = o->if_contains("blockId"); id != nullptr && integer_bits(*id)) {
        wall.block = static_cast<std::uint32_t>(*integer_bits(*id));
    } else if (const auto* parts = o->if_contains("block"); parts != nullptr && parts->is_array() &&
                                                           parts->get_array().size() == 4) {
        std::uint32_t packed = 0;
        for (const auto& part : parts->get_array()) {
            // The first part ends up in the highest byte: [1, 2, 3, 4] packs to 0x01020304. A part
            // that is not an integer counts as 0.
            packed = (packed << 8) | static_cast<std::uint32_t>(integer_bits(part).value_or(0) & 0xFF);
        }
        wall.block = packed;
    }
    const auto x = number(*o, "x"), y = number(*o, "y"), z = number(*o, "z");
    // All three coordinates are needed; with one missing the position stays unset.
    if (x && y && z) wall.position = std::array<float, 3>{float(*x), float(*y), float(*z)};
    // The common scale fills in for each axis without its own: scale 2 with scaleY 3 gives 2, 3,
    // 2.
    const double scale = number(*o, "scale").value_or(1.0);
    wall.scale = {float(number(*o, "scaleX").value_or(scale)), float(number(*o, "scaleY").value_or(scale)),
                  float(number(*o, "scaleZ").value_or(scale))};
    wall.rotation = {float(number(*o, "rotX").value_or(0)), float(number(*o, "rotY").value_or(0)),
                     float(number(*o, "rotZ").value_or(0))};
    return wall;
}

// Slot data that is not an object, or has no fogWalls array, gives an empty list, for which tick
// draws nothing.
FogWallConfig configure(const value& slot) {
    FogWallConfig config;
    const auto* object = slot.if_object();
    const auto* walls = object ? object->if_contains("fogWalls") : nullptr;
    if (walls != nullptr && walls->is_array()) {
        for (const auto& element : walls->get_array()) {
            if (auto wall = read_wall(element)) config.walls.push_back(std::move(*wall));
        }
    }
    const auto* debug = object ? object->if_contains("fogWallDebug") : nullptr;
    config.debug_capture = debug != nullptr && debug->is_bool() && debug->get_bool();
    std::size_t placed = 0;
    for (const auto& wall : config.walls) placed += wall.placed() ? 1 : 0;
    ks_base::log::info(kLogTarget, "fogwall: {} wall(s) configured ({} placed, {} awaiting transform), debug_capture={}",
                      config.walls.size(), placed, config.walls.size() - placed, config.debug_capture);
    return config;
}

void tick(FogWallConfig& config) {
    const std::uintptr_t player = game::main_player();
    if (player == 0) return;

    if (config.debug_capture) {
        const std::uint32_t block = mem::read<std::uint32_t>(player + kPlayerMapBlock);
        // Logs once per change of block, so standing still does not flood the log.
        if (block != config.last_captured_block) {
            config.last_captured_block = block;
            const auto pos = chr_set::position(player).value_or(std::array<float, 3>{0, 0, 0});
            ks_base::log::info(kLogTarget, "fogwall/capture: block={} (0x{:08X}) pos=({:.2f}, {:.2f}, {:.2f})", block, block,
                              pos[0], pos[1], pos[2]);
        }
    }

    // The manager and the two functions are looked up once a tick, when a locked wall needs them.
    std::optional<std::pair<std::uintptr_t, std::uintptr_t>> host;  // manager, lookup
    for (auto& wall : config.walls) {
        if (!wall.placed()) continue;
        if (event_flags::get_flag(wall.open_flag)) {
            // Clearing the mark makes the wall spawn again if its flag is later turned off.
            wall.drawn = false;
            continue;
        }
        if (!host) {
            const std::uintptr_t manager = geom_man();
            // A failed lookup is kept as 0 for the rest of this tick, so the remaining walls do
            // not repeat the search.
            host.emplace(manager, manager ? resolve(own_row().lookup) : 0);
        }
        const auto [manager, lookup] = *host;
        if (lookup == 0) {
            wall.drawn = false;
            continue;
        }
        // Asked even for walls already drawn: a zero result clears the mark, so the wall is
        // spawned anew when the block is back.
        const std::uintptr_t block = platform::host::as_function<LookupFn>(lookup)(manager, *wall.block);
        if (block == 0) {
            wall.drawn = false;
            continue;
        }
        if (wall.drawn) continue;
        const std::uintptr_t spawn = resolve(own_row().spawn);
        // Set before the spawn is tried, so a failing asset warns once and not every tick. Another
        // try follows only after the flag has opened or the block lookup has failed.
        wall.drawn = true;
        const auto& p = *wall.position;
        // Ten floats in the order the call is given them: position, a zero, rotation, scale.
        const std::array<float, 10> transform{p[0],           p[1],           p[2],           0.0f,
                                              wall.rotation[0], wall.rotation[1], wall.rotation[2],
                                              wall.scale[0],  wall.scale[1],  wall.scale[2]};
        const std::uintptr_t instance =
            spawn ? platform::host::as_function<SpawnFn>(spawn)(block, wall.asset.c_str(), transform.data()) : 0;
        if (instance != 0) {
            mem::write<std::uint8_t>(instance + kInstanceState, 0);
            ks_base::log::info(kLogTarget, "fogwall: drew '{}' ({} @ block {}) \u2014 region locked (flag {} off)", wall.label,
                              wall.asset, *wall.block, wall.open_flag);
        } else {
            ks_base::log::warn(kLogTarget, "fogwall: spawn_geometry returned None for '{}' ({} @ block {}) \u2014 asset/transform?",
                              wall.label, wall.asset, *wall.block);
        }
    }
}

}  // namespace kestrune_tessary::fogwall
