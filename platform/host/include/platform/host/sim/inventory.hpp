#pragma once
// The simulated player game data and its inventory, laid out where the host keeps them, and the
// host's own add-item function that fills it.
//
// `PlayerGameData` (0xAE8 bytes): rune count (u32) at 0x6C; intelligence, faith, arcane (u32 each) at 0x50, 0x54, 0x58;
// level (u32) at 0x68; ready byte at 0xE7 (1 once the character is fully loaded); expansion and
// spirit-ash blessing levels (u8) at 0xFC and 0xFD; the two flask charge counts (u8) at 0x101 and
// 0x102; the inventory object passed to the add-item function at 0x408; the normal item list
// (count u32 at 0x414, entries pointer at 0x418); the key item list block at 0x410 (capacity u32
// at +0x14, entries pointer at +0x18, length u32 at +0x20); the third item list (entries pointer
// at 0x438, count u32 at 0x440; the multiplay key list); the add-item result word (u32) at 0x6AC;
// the equipped great rune (u32) at 0x6B4; the storage box pointer at 0x8D0 (its normal list's
// count u32 at 0xC and entries pointer at 0x10, its key list block at 0x18). An entry is 24 bytes: handle
// u32 at 0, full item id u32 at 4, quantity u32 at 8.
//
// The add-item function takes (inventory object, item record, result area, 0); the record holds
// the number of entries (u32) at 0 and the first entry's full item id and quantity at 4 and 8.
// Goods stack on an entry of the same id; anything else takes an entry of its own; an accessory
// that is already held is refused as a duplicate, and an add that needs a new entry while the
// list is full is refused as inventory full. The result word says which (0 success, 2 unique
// duplicate, 4 inventory full).

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::host::sim {

namespace pgd {
inline constexpr std::size_t kSize = 0xAE8;
inline constexpr std::uintptr_t kRunes = 0x6C;
inline constexpr std::uintptr_t kIntelligence = 0x50;
inline constexpr std::uintptr_t kFaith = 0x54;
inline constexpr std::uintptr_t kArcane = 0x58;
inline constexpr std::uintptr_t kLevel = 0x68;
inline constexpr std::uintptr_t kReady = 0xE7;
inline constexpr std::uintptr_t kBlessingLevel = 0xFC;
inline constexpr std::uintptr_t kMaxEquipLoad = 0x118;  // f32
inline constexpr std::uintptr_t kSpiritAshLevel = 0xFD;
inline constexpr std::uintptr_t kFlaskCharges = 0x101;  // two bytes, one per flask kind
inline constexpr std::uintptr_t kRightHandWeapons = 0x398;  // two u32: the first and second slot
inline constexpr std::uintptr_t kInventoryObject = 0x408;
inline constexpr std::uintptr_t kNormalCapacity = 0x410;  // the sim's own bookkeeping
inline constexpr std::uintptr_t kNormalCount = 0x414;
inline constexpr std::uintptr_t kNormalEntries = 0x418;
inline constexpr std::uintptr_t kKeyBlock = 0x410;
inline constexpr std::uintptr_t kKeyCapacity = kKeyBlock + 0x14;
inline constexpr std::uintptr_t kKeyEntries = kKeyBlock + 0x18;
inline constexpr std::uintptr_t kKeyLength = kKeyBlock + 0x20;
inline constexpr std::uintptr_t kThirdEntries = 0x438;
inline constexpr std::uintptr_t kThirdCount = 0x440;
inline constexpr std::uintptr_t kStorage = 0x8D0;
inline constexpr std::uintptr_t kStorageCount = 0x0C;    // within the storage list
inline constexpr std::uintptr_t kStorageEntries = 0x10;  // within the storage list
inline constexpr std::uintptr_t kAddResult = 0x6AC;
// The equipped great rune (u32): a goods entry when its bits 0x70800000 are 0x30000000, its row the
// low 23 bits.
inline constexpr std::uintptr_t kGreatRuneSlot = 0x6B4;
// The storage box's own key list block, within the storage record (laid out like the carried one).
inline constexpr std::uintptr_t kStorageKeyBlock = 0x18;
inline constexpr std::size_t kEntrySize = 24;
}  // namespace pgd

enum class AddResult : std::uint32_t { Success = 0, UniqueItemDuplicate = 2, InventoryFull = 4 };

// The host's add-item function as the sim runs it. Safe to call from several threads at once.
std::uint64_t native_add_item(std::uintptr_t inventory, std::uintptr_t record, std::uintptr_t result,
                              std::uint64_t extra);

struct InventoryEntry {
    std::uint32_t id = 0;
    std::uint32_t quantity = 0;
    friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// A view of one player game data record (not owning).
class InventoryView {
public:
    explicit InventoryView(std::uintptr_t player_game_data) : pgd_(player_game_data) {}
    std::uintptr_t player_game_data() const { return pgd_; }
    std::uintptr_t inventory_object() const { return pgd_ + pgd::kInventoryObject; }

    std::vector<InventoryEntry> normal() const;
    std::vector<InventoryEntry> key() const;
    // The quantity held of `id` across both lists.
    std::uint32_t held(std::uint32_t id) const;
    std::uint32_t result_word() const;

private:
    std::uintptr_t pgd_;
};

}  // namespace platform::host::sim
