#pragma once
// What the shop passes share about the host's `ShopLineupParam` rows: the field offsets, the way
// to the parameter repository and the write that keeps the game's value for the seed change.
// Private to the shop modules.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kestrune_tessary/shops/shop_rows.hpp"
#include "platform/host/host.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/panic.hpp"

namespace kestrune_tessary::shop_rows {

inline constexpr std::size_t kEquipId = 0;        // i32
inline constexpr std::size_t kValue = 4;          // i32, the price
inline constexpr std::size_t kStockFlag = 12;     // u32 eventFlag_forStock
inline constexpr std::size_t kReleaseFlag = 16;   // u32 eventFlag_forRelease
inline constexpr std::size_t kSellQuantity = 20;  // i16
inline constexpr std::size_t kEquipType = 23;     // u8
inline constexpr std::size_t kIconId = 24;        // i32
inline constexpr std::size_t kNameMsgId = 40;     // i32, -1: none

// `EquipParamGoods` fields the shop passes read or write.
inline constexpr std::size_t kGoodsSellValue = 0x24;  // i32
inline constexpr std::size_t kGoodsSortId = 0x28;     // i32
inline constexpr std::size_t kGoodsIconId = 0x30;     // u16
inline constexpr std::size_t kGoodsField3A = 0x3A;    // i16
inline constexpr std::size_t kGoodsField70 = 0x70;    // i16
inline constexpr std::size_t kGoodsSortGroup = 0x7A;  // u8

// The host's parameter repository; 0 while it is not there.
inline std::uintptr_t repository() {
    auto found = platform::host::current().find_singleton("SoloParamRepository");
    if (!found || !platform::host::memory::plausible_pointer(*found)) return 0;
    return *found;
}

// Writes `value` into a field of a row of `table`, first noting what the field held when the
// client had not changed it yet. A field that already holds `value` is left as it is.
template <class T>
void write_field(GameTable table, std::uint32_t row, std::uintptr_t address, std::size_t offset, T value) {
    static_assert(sizeof(T) <= sizeof(std::uint64_t));
    const T held = platform::host::memory::read<T>(address + offset);
    if (held == value) return;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &held, sizeof(T));
    note_original(table, row, offset, sizeof(T), bits);
    platform::host::memory::write<T>(address + offset, value);
}
// A module lock whose holder unwound: the shop passes have no way on without their state.
template <class P>
auto lock_or_panic(P& p, const char* module, const char* what) {
    auto guard = p.lock();
    if (!guard) ks_base::panic(std::string(module) + ": the " + what + " lock is poisoned");
    return std::move(*guard);
}

}  // namespace kestrune_tessary::shop_rows
