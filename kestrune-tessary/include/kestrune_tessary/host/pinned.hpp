#pragma once
// Host functions and static slots found by addresses pinned per host build, and the first bytes a
// pinned function must show before the client patches or calls it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrune_tessary::detour {

// The slots of a pinned-address row.
enum class PinnedSlot : std::uint8_t {
    LuaEventManA = 0,
    LuaEventManB = 1,
    AddItemFunc = 2,
    InventorySlot = 3,
    LuaWarp = 4,
    MessageRepositorySlot = 5,
    SearchStringTable = 6,
    ChrAsmCommit = 7,
};

// The expected first bytes of one pinned function.
struct DetourPrologueCheck {
    std::string_view function;
    std::span<const std::uint8_t> bytes;
};

extern const DetourPrologueCheck kAddItemPrologue;
extern const DetourPrologueCheck kLuaWarpPrologue;
extern const DetourPrologueCheck kSearchStringTablePrologue;
extern const DetourPrologueCheck kChrAsmCommitPrologue;

// The host executable's base, or "no module base for kestrune.exe".
std::expected<std::uintptr_t, std::string> module_base();

// The slot's address relative to the base for the running host build.
std::uint64_t pinned_rva(PinnedSlot slot);

// Base + the slot's address.
std::expected<std::uintptr_t, std::string> pinned_address(PinnedSlot slot);

// Whether all `width` bytes from `address` lie inside the host executable's image. A pinned
// address of another build can point anywhere; nothing is read there unless this holds.
bool in_image(std::uintptr_t address, std::size_t width);

// Whether the bytes at `address` lie inside the image and are the function's expected first bytes.
bool prologue_matches(std::uintptr_t address, const DetourPrologueCheck& check);

}  // namespace kestrune_tessary::detour
