/*
 * Constant tables that describe six host builds, and the first bytes of four host functions. The
 * build enum's value serves directly as the index into the tables, and the byte arrays are
 * returned as spans over static storage, so they stay valid for the whole run.
 */
#include "platform/host/sim/builds.hpp"

namespace platform::host::sim {

namespace {

constexpr BuildAddresses kAddr262{0x3D67E48, 0x3D5AFE0, 0x5605B0, 0x3D67A50, 0x599C10, 0x3D7D4F8, 0x266D3C0, 0x245C00};
constexpr BuildAddresses kAddr270{0x3D6BEB8, 0x3D5F040, 0x561400, 0x3D6BAC0, 0x59AA60, 0x3D81568, 0x266FBD0, 0x245C00};
constexpr BuildAddresses kAddr271{0x3D6BEB8, 0x3D5F040, 0x561400, 0x3D6BAC0, 0x59AA60, 0x3D81568, 0x266FC40, 0x245C00};

// The row order must match both HostBuild's values and kNames, because the two lookups index by
// the enum value alone. Builds that differ only in language share one address set: rows 0 and 3
// both use kAddr262.
constexpr std::array<BuildInfo, 6> kBuilds{{
    {{2, 6, 2, 0}, kLangEnglishUs, kAddr262},
    {{2, 7, 0, 0}, kLangEnglishUs, kAddr270},
    {{2, 7, 1, 0}, kLangEnglishUs, kAddr271},
    {{2, 6, 2, 1}, kLangJapanese, kAddr262},
    {{2, 7, 0, 1}, kLangJapanese, kAddr270},
    {{2, 7, 1, 1}, kLangJapanese, kAddr271},
}};

constexpr std::array<std::string_view, 6> kNames{"2.6.2.0", "2.7.0.0", "2.7.1.0", "2.6.2.1", "2.7.0.1", "2.7.1.1"};

constexpr std::uint8_t kAddItem[] = {0x40, 0x55, 0x56, 0x57, 0x41, 0x54, 0x41, 0x55,
                                     0x41, 0x56, 0x41, 0x57, 0x48, 0x8D, 0xAC, 0x24};
constexpr std::uint8_t kLuaWarp[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x57, 0x48, 0x83,
                                     0xEC, 0x20, 0x48, 0x8B, 0xFA, 0x44, 0x89, 0x41};
constexpr std::uint8_t kSearchStringTable[] = {0x3B, 0x51, 0x10, 0x73, 0x29, 0x44, 0x3B, 0x41,
                                               0x14, 0x73, 0x23, 0x48, 0x8B, 0x41, 0x08};
constexpr std::uint8_t kChrAsmCommit[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x6C,
                                          0x24, 0x10, 0x48, 0x89, 0x74, 0x24, 0x18, 0x57};

}  // namespace

// The index is not checked, so the enum value has to lie between 0 and 5.
const BuildInfo& build_info(HostBuild build) { return kBuilds[static_cast<std::size_t>(build)]; }
std::string_view build_name(HostBuild build) { return kNames[static_cast<std::size_t>(build)]; }

std::span<const std::uint8_t> add_item_prologue() { return kAddItem; }
std::span<const std::uint8_t> lua_warp_prologue() { return kLuaWarp; }
std::span<const std::uint8_t> search_string_table_prologue() { return kSearchStringTable; }
std::span<const std::uint8_t> chr_asm_commit_prologue() { return kChrAsmCommit; }

}  // namespace platform::host::sim
