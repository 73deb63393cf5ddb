#pragma once
// The simulated player's equipment: the slots of the player game data that the host's equipment
// commit (`ChrAsm` commit, at its pinned place) applies, the memory slots of `EquipMagicData`, and
// the parameter rows the equip choices read.
//
//   sim::SimEquipment equipment(world);        // after world.load_character()
//   equipment.set_slot(1, 0x001E8480, 2000000, 0x80000003, 3);
//   int rows = equipment.row(1);
//
// Records (offsets the client reads and writes):
//   player game data: unlocked talisman slots (u8) at 0xC6; the inventory index of each of the 22
//     equipment slots (i32) at 0x2B8 + 4 x slot; the equipment block (232 bytes) at 0x31C: active
//     left armament index (i32) at 0x328, inventory handle per slot (i32) at 0x340 + 4 x slot,
//     parameter row per slot (i32) at 0x398 + 4 x slot; the full item id per slot (u32) at
//     0x5F8 + 4 x slot; the tincture mixture (two u32) at 0x694 and 0x698.
//   EquipMagicData (pointer at 0x530 of the player game data): 14 memory slots, slot i's spell id
//     (i32, -1 empty) at 0x10 + 8 x i.
//   The commit: (live block, desired block) -> nothing; it applies the desired block (the
//     handles, the rows and the active left index) to the live one.
//
// Slot numbers: 0 Left1, 1 Right1, 2 Left2, 3 Right2, 4 Left3, 5 Right3, 12 head, 13 body, 14 arms,
// 15 legs, 17 to 20 talisman slots 1 to 4.

#include <cstdint>

#include "platform/host/sim/params.hpp"
#include "platform/host/sim/world.hpp"

namespace platform::host::sim {

namespace equip {
inline constexpr std::uintptr_t kUnlockedTalismanSlots = 0xC6;
inline constexpr std::uintptr_t kInventoryIndex = 0x2B8;
inline constexpr std::uintptr_t kBlock = 0x31C;
inline constexpr std::size_t kBlockSize = 232;
inline constexpr std::uintptr_t kActiveLeft = 0x328;
inline constexpr std::uintptr_t kHandles = 0x340;
inline constexpr std::uintptr_t kRows = 0x398;
inline constexpr std::uintptr_t kFullIds = 0x5F8;
inline constexpr std::uintptr_t kMixture = 0x694;
inline constexpr std::uintptr_t kMagicData = 0x530;
inline constexpr std::uintptr_t kMemorySlots = 0x10;
inline constexpr int kMemorySlotCount = 14;
inline constexpr int kSlots = 22;
inline constexpr std::uint32_t kUnarmedRow = 110000;
}  // namespace equip

// An `EquipParamWeapon` row with its weapon type (u16 at 0x1A6).
ParamRow weapon_type_row(std::uint32_t id, std::uint16_t wep_type);
// An `EquipParamProtector` row with its category (u8 at 0xD6: 0 head, 1 body, 2 arms, 3 legs).
ParamRow protector_row(std::uint32_t id, std::uint8_t category);
// An `EquipParamAccessory` row (only its existence is read).
ParamRow accessory_row(std::uint32_t id);
// An `EquipParamGoods` row of a spell: its goods type (5, 16, 17, 18) and magic id.
ParamRow spell_goods_row(std::uint32_t id, std::uint8_t goods_type, std::int32_t magic_id);
ParamTable protector_table(std::vector<ParamRow> rows);
ParamTable accessory_table(std::vector<ParamRow> rows);

class SimEquipment {
public:
    struct Options {
        // The build's code at the commit's pinned place is not the commit (other first bytes).
        bool stale_commit = false;
    };

    // Defines the commit at its pinned place and dresses the loaded character: every armament
    // slot unarmed, nothing else worn, the memory slots empty, one talisman slot unlocked.
    explicit SimEquipment(SimWorld& world);
    SimEquipment(SimWorld& world, Options options);
    ~SimEquipment();
    SimEquipment(const SimEquipment&) = delete;
    SimEquipment& operator=(const SimEquipment&) = delete;

    // What a save holds in one slot.
    void set_slot(int slot, std::uint32_t full_id, std::uint32_t row, std::uint32_t handle, std::int32_t inv_index);
    std::uint32_t full_id(int slot) const;
    std::uint32_t row(int slot) const;
    std::uint32_t handle(int slot) const;
    std::int32_t inv_index(int slot) const;
    std::int32_t active_left() const;
    void set_active_left(std::int32_t index);
    void set_unlocked_talisman_slots(std::uint8_t slots);
    std::int32_t memory_slot(int i) const;
    void set_memory_slot(int i, std::int32_t spell);
    std::uint32_t mixture(int i) const;
    // Calls of the commit so far.
    int commits() const { return commits_; }

private:
    static void native_commit(std::uintptr_t live, std::uintptr_t desired);
    std::uintptr_t pgd() const;

    SimWorld& world_;
    int commits_ = 0;
};

}  // namespace platform::host::sim
