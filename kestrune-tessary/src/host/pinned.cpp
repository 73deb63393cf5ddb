/*
 * Turns pinned slots into live addresses inside the main module and checks that the code found
 * there is the code expected. pinned_address adds a slot's offset to the module base, and
 * prologue_matches compares the first bytes at an address with one of the byte patterns below. The
 * module is looked up again at each call, so no address is kept here between calls.
 */
#include "kestrune_tessary/host/pinned.hpp"

#include <cstring>

#include "kestrune_tessary/host/game_version_gate.hpp"
#include "platform/host/host.hpp"

namespace kestrune_tessary::detour {

namespace {
constexpr std::uint8_t kAddItem[] = {0x40, 0x55, 0x56, 0x57, 0x41, 0x54, 0x41, 0x55,
                                     0x41, 0x56, 0x41, 0x57, 0x48, 0x8D, 0xAC, 0x24};
constexpr std::uint8_t kLuaWarp[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x57, 0x48, 0x83,
                                     0xEC, 0x20, 0x48, 0x8B, 0xFA, 0x44, 0x89, 0x41};
// One byte shorter than the other three patterns. The check takes its length from the table, so
// the lengths need not agree.
constexpr std::uint8_t kSearchStringTable[] = {0x3B, 0x51, 0x10, 0x73, 0x29, 0x44, 0x3B, 0x41,
                                               0x14, 0x73, 0x23, 0x48, 0x8B, 0x41, 0x08};
constexpr std::uint8_t kChrAsmCommit[] = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x48, 0x89, 0x6C,
                                          0x24, 0x10, 0x48, 0x89, 0x74, 0x24, 0x18, 0x57};
}  // namespace

const DetourPrologueCheck kAddItemPrologue{"AddItemFunc", kAddItem};
const DetourPrologueCheck kLuaWarpPrologue{"LuaWarp", kLuaWarp};
const DetourPrologueCheck kSearchStringTablePrologue{"SearchStringTable", kSearchStringTable};
const DetourPrologueCheck kChrAsmCommitPrologue{"ChrAsm commit", kChrAsmCommit};

std::expected<std::uintptr_t, std::string> module_base() {
    auto module = platform::host::current().main_module();
    if (!module || module->base == 0) return std::unexpected(std::string("no module base for kestrune.exe"));
    return module->base;
}

std::uint64_t pinned_rva(PinnedSlot slot) {
    // The enum value is the index itself, so the order of PinnedSlot and the order of the table
    // must agree.
    return game_version_gate::own_rva_table_index()[static_cast<std::size_t>(slot)];
}

std::expected<std::uintptr_t, std::string> pinned_address(PinnedSlot slot) {
    auto base = module_base();
    if (!base) return std::unexpected(base.error());
    return *base + pinned_rva(slot);
}

bool in_image(std::uintptr_t address, std::size_t width) {
    auto module = platform::host::current().main_module();
    if (!module || module->base == 0 || address < module->base) return false;
    const std::uintptr_t offset = address - module->base;
    // Subtracting from the size, instead of adding width to the address, rules out overflow. With
    // a size of 0x1000, offset 0xFF8 passes for width 8 and fails for width 9.
    return offset <= module->size && width <= module->size - offset;
}

bool prologue_matches(std::uintptr_t address, const DetourPrologueCheck& check) {
    // The range must be tested before memcmp reads it. False therefore means either outside the
    // module or different bytes.
    if (!in_image(address, check.bytes.size())) return false;
    return std::memcmp(reinterpret_cast<const void*>(address), check.bytes.data(), check.bytes.size()) == 0;
}

}  // namespace kestrune_tessary::detour
