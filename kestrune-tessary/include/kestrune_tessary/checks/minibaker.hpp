#pragma once
// The key vendor row: one ShopLineupParam row, chosen by the seed, sells the Gatestone Key
// (goods 8000) for 4000 runes with unlimited stock and no stock flag. The pass has no done-latch:
// it writes the row on every in-world frame, which also restores it after the host reloads its
// tables; its success line is logged once per configure.
//
// Log target: "kestrune_tessary::minibaker".

#include <cstdint>
#include <string_view>

namespace kestrune_tessary::minibaker {

inline constexpr std::int32_t kGatestoneKey = 8000;
inline constexpr std::int32_t kPrice = 4000;

// Fields of a ShopLineupParam row.
inline constexpr std::size_t kEquipId = 0;
inline constexpr std::size_t kValue = 4;
inline constexpr std::size_t kStockFlag = 12;
inline constexpr std::size_t kSellQuantity = 20;

// Stores the row (0: the module is off) and clears the announcement latch.
void configure(std::uint32_t row);

// True when the row was written or the module is off, false when it must try again.
bool reserve_key_vendor_row();

}  // namespace kestrune_tessary::minibaker
