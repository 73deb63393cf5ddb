#pragma once
// Which build of the host executable the client was loaded into, read once per process from the
// version resource of the mapped main module, and the client's pinned-address row for that build.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ks_logic/host/game_version_gate.hpp"
#include "platform/host/host.hpp"

namespace kestrune_tessary::game_version_gate {

using ks_logic::game_version_gate::Detection;
using ks_logic::game_version_gate::GameVersion;
using ks_logic::game_version_gate::GameVersionError;

// What the gate reads from a version resource.
struct VersionFacts {
    std::string product_version;  // "2.7.1.0"
    std::uint16_t language = 0;   // of the first translation
    std::uint16_t code_page = 0;
    std::string product_name;     // as read (UTF-8)
};

// Reads the version facts of a mapped image (`image` is every byte of it, addressed by relative
// virtual address). Never reads outside `image`, whatever its contents.
std::expected<VersionFacts, GameVersionError> read_version_facts(std::span<const std::uint8_t> image);

// The detection on a mapped image / on the host's main module (nothing: no module).
Detection detect_in_image(std::span<const std::uint8_t> image);
Detection detect_in_module(const std::optional<platform::host::ModuleImage>& module);

// The detection for this process: run on the first call (on the installed host's main module)
// and the same value for every later call, on every thread.
const Detection& game_version();

// A description of the measured executable for diagnostic log lines.
std::string detect_game_version();

// The client's eight pinned addresses of one host build, relative to the executable's base:
// the two candidate slots of the Lua event manager pointer, AddItemFunc, the inventory pointer's
// slot, LuaWarp, the message repository's slot, SearchStringTable and the equipment commit.
using PinnedRvaRow = std::array<std::uint64_t, 8>;

// 0 when the detection failed, otherwise the build's number plus 1.
std::size_t rva_row_index(const Detection& detection);
// The row for an index from `rva_row_index`; each Japanese build shares the row of the Worldwide
// build with the same first three version parts, and a failed detection uses the 2.6.2.0 row.
const PinnedRvaRow& pinned_rva_row(std::size_t index);
// The row of the running host build.
const PinnedRvaRow& own_rva_table_index();

}  // namespace kestrune_tessary::game_version_gate
