#pragma once
// The item grant: the only way the client puts items into the player's inventory. It calls the
// host's add-item function through the detour's trampoline, so its own grants are not pickups.

#include <cstdint>
#include <string>

namespace kestrune_tessary::detour {

enum class GrantOutcome : std::uint8_t {
    Dispatched = 0,   // the host was called (or the id was 0): advance
    NothingToAdd = 1,  // quantity 0 or less, or a capped special goods at its cap: advance
    Unavailable = 2,   // not ready (no hook, stale inventory pointer, ...): hold and retry
};

// Special goods whose held count never passes a cap.
struct CappedGoods {
    std::uint32_t id;
    std::uint32_t cap;
};
inline constexpr CappedGoods kCappedGoods[] = {
    {0x4000251C, 19},
    {0x4000251D, 9},
    {0x40002526, 9},
    {0x401EA99C, 10},
};
// Set once the first of these grants is allowed outside the starting region.
inline constexpr std::uint32_t kFirstFlaskFlag = 10019200;
inline constexpr std::uint32_t kStartingRegion = 10010;

// Where the player game data keeps the host's verdict on the last add.
inline constexpr std::uintptr_t kAddResultWord = 0x6AC;

GrantOutcome grant_item(std::uint32_t full_item_id, std::int32_t quantity);

// How many adds a full bag may turn away in one world epoch before counted grants wait for the
// next load.
inline constexpr std::uint32_t kRoomRefusalsPerLoad = 3;

// `grant_item` for a grant that is owed a counted number of times (a received item the cursor or
// the reconciler's watermark passes once it is done). An add the host turned away for want of
// room (its verdict word reads InventoryFull and the carried lists hold no more than before) is
// not done: it answers Unavailable, so that the caller holds the item and tries it again. After
// `kRoomRefusalsPerLoad` such adds in one world epoch (one warning), counted grants are not tried
// before the next load, which is when the player may have made room.
GrantOutcome grant_counted_item(std::uint32_t full_item_id, std::int32_t quantity);

// The probe's line for the last dispatch of `full_item_id`.
std::string add_item_probe_report(std::uint32_t full_item_id);

// The display name of a host result word: Success, UniqueItemDuplicate, InventoryFull, Unknown(n).
std::string add_result_kind(std::uint32_t word);

}  // namespace kestrune_tessary::detour
