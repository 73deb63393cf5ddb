#pragma once
// The player's carried items as the host keeps them in the player game data: the normal list and
// the key item list (a block at 0x410: capacity at +0x14, entries at +0x18, length at +0x20),
// 24-byte entries with the full item id at byte 4 and the quantity at byte 8.

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune_tessary::inventory {

inline constexpr std::uintptr_t kInventoryObject = 0x410;
inline constexpr std::uintptr_t kNormalCount = 0x414;
inline constexpr std::uintptr_t kNormalEntries = 0x418;
inline constexpr std::uintptr_t kKeyEntries = 0x410 + 0x18;
inline constexpr std::uintptr_t kKeyLength = 0x410 + 0x20;
inline constexpr std::size_t kEntrySize = 24;
// The key list block: capacity, entries and length within it.
inline constexpr std::uintptr_t kKeyBlock = 0x410;
inline constexpr std::uintptr_t kBlockCapacity = 0x14;
inline constexpr std::uintptr_t kBlockEntries = 0x18;
inline constexpr std::uintptr_t kBlockLength = 0x20;
// The multiplay key list (entries, count), the equipped great-rune word and the storage box.
inline constexpr std::uintptr_t kMultiplayKeyEntries = 0x438;
inline constexpr std::uintptr_t kMultiplayKeyCount = 0x440;
inline constexpr std::uintptr_t kGreatRuneSlot = 0x6B4;
inline constexpr std::uintptr_t kStorageBox = 0x8D0;
// Within the storage box: its normal list's count and entries, its key list block.
inline constexpr std::uintptr_t kStorageCount = 0x0C;
inline constexpr std::uintptr_t kStorageEntries = 0x10;
inline constexpr std::uintptr_t kStorageKeyBlock = 0x18;

struct Entry {
    std::uint32_t id = 0;
    std::uint32_t quantity = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Whether the top nibble of a full item id is one of weapon, protector, accessory, goods, gem.
bool valid_category(std::uint32_t full_item_id);

// Every entry of both lists with a valid category (normal list first); nothing while
// `GameDataMan` or its player game data is absent.
std::optional<std::vector<Entry>> carried_entries();

// The summed quantity of those entries, read without a copy of the lists (a grant asks for it
// before every add).
std::optional<std::uint64_t> carried_quantity();

// The summed quantity of goods entries of `goods_row` (saturating at 2147483647); nothing while
// the inventory is unreadable.
std::optional<std::uint32_t> held_goods(std::uint32_t goods_row);

// Whether a weapon is held, and its best copy.
enum class Holding : std::uint8_t { NotHeld, Held, Unreadable };
struct HeldWeapon {
    Holding holding = Holding::Unreadable;
    std::uint32_t full_id = 0;  // with Held: the copy at the highest upgrade level
    friend bool operator==(const HeldWeapon&, const HeldWeapon&) = default;
};
// Among the carried weapons whose base (id / 100 * 100) is `base`, the one at the highest level
// (the later entry among equals); unreadable while `GameDataMan` is absent.
HeldWeapon best_held_weapon(std::uint32_t base);

}  // namespace kestrune_tessary::inventory
