/*
 * Gives the simulated host an equipment block that outside code can read and commit to. The
 * constructor plants a commit function at the address of the mapped build, then writes a bare
 * loadout into the player's record, and the accessors read or write that record in place. They ask
 * for its address on every call and cache nothing, so host memory holds the one copy of the
 * loadout. The planted function is called with two addresses and no object, so it counts its calls
 * through the file-wide pointer g_equipment. An executable image has to be mapped before
 * construction.
 */
#include "platform/host/sim/equipment.hpp"

#include <cstring>
#include <stdexcept>

#include "platform/host/memory.hpp"
#include "platform/host/sim/builds.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

// These sizes must cover the highest offset written below: the 16-bit value at 0x1A6 ends at
// 0x1A8, inside 0x2F0. The protector and accessory sizes are also handed to their tables, so the
// rows and the table's stated row size have to change together.
constexpr std::size_t kWeaponRowSize = 0x2F0;
constexpr std::size_t kProtectorRowSize = 0x170;
constexpr std::size_t kAccessoryRowSize = 0x58;
// What a build whose commit moved has at the old place.
constexpr std::uint8_t kOtherCode[] = {0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8B,
                                       0xD9, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0xC3};

// The instance that native_commit credits. The latest one constructed takes it over, and a
// destructor clears it only while it still points to itself, so destroying an older instance
// doesn't disconnect a newer one.
SimEquipment* g_equipment = nullptr;

}  // namespace

ParamRow weapon_type_row(std::uint32_t id, std::uint16_t wep_type) {
    return RowBytes(kWeaponRowSize).put<std::uint16_t>(0x1A6, wep_type).row(id);
}
ParamRow protector_row(std::uint32_t id, std::uint8_t category) {
    return RowBytes(kProtectorRowSize).put<std::uint8_t>(0xD6, category).row(id);
}
ParamRow accessory_row(std::uint32_t id) { return RowBytes(kAccessoryRowSize).row(id); }
// The cast keeps the bits of magic_id, so -1 is stored as 0xFFFFFFFF.
ParamRow spell_goods_row(std::uint32_t id, std::uint8_t goods_type, std::int32_t magic_id) {
    GoodsRow row;
    row.goods_type = goods_type;
    row.ref_id = static_cast<std::uint32_t>(magic_id);
    return row.row(id);
}
ParamTable protector_table(std::vector<ParamRow> rows) {
    return ParamTable{"EQUIP_PARAM_PROTECTOR_ST", kProtectorRowSize, DescriptorLayout::Wide24At40, std::move(rows)};
}
ParamTable accessory_table(std::vector<ParamRow> rows) {
    return ParamTable{"EQUIP_PARAM_ACCESSORY_ST", kAccessoryRowSize, DescriptorLayout::Wide24At40, std::move(rows)};
}

SimEquipment::SimEquipment(SimWorld& world) : SimEquipment(world, Options{}) {}

SimEquipment::SimEquipment(SimWorld& world, Options options) : world_(world) {
    auto& host = world_.host();
    // Must precede the build_info call, which dereferences the optional build.
    if (!host.build()) throw std::logic_error("simulated equipment needs a mapped executable image");
    const std::uint64_t rva = build_info(*host.build()).addresses.chr_asm_commit;
    // Only the bytes at the address differ between the branches; the attached function is the
    // same.
    if (options.stale_commit) {
        host.define_function(rva, kOtherCode, code_address(&SimEquipment::native_commit));
    } else {
        host.define_function(rva, chr_asm_commit_prologue(), code_address(&SimEquipment::native_commit));
    }
    g_equipment = this;
    // Without a player record the setters would write to bare offsets from address zero. The
    // commit function is already planted by now, so it exists even then.
    if (pgd() == 0) return;
    // The order of these two loops matters: the first empties the slots, the second puts the
    // unarmed row in slots 0 to 5. Slot 0 ends with handle 0xFFFFFFFF and index -1, while a slot
    // from 6 up keeps handle 0 and index -1.
    for (int slot = 0; slot < equip::kSlots; ++slot) set_slot(slot, 0, 0, 0, -1);
    for (int slot = 0; slot < 6; ++slot) set_slot(slot, equip::kUnarmedRow, equip::kUnarmedRow, 0xFFFFFFFFu, -1);
    set_active_left(0);
    set_unlocked_talisman_slots(0);
    for (int i = 0; i < equip::kMemorySlotCount; ++i) set_memory_slot(i, -1);
}

SimEquipment::~SimEquipment() {
    if (g_equipment == this) g_equipment = nullptr;
}

std::uintptr_t SimEquipment::pgd() const { return world_.player_game_data(); }

// Replaces the whole live block, not single slots, and memmove allows the two ranges to overlap.
// The copy happens even when no instance is there to count it.
void SimEquipment::native_commit(std::uintptr_t live, std::uintptr_t desired) {
    std::memmove(reinterpret_cast<void*>(live), reinterpret_cast<const void*>(desired), equip::kBlockSize);
    if (g_equipment) ++g_equipment->commits_;
}

// A slot is spread over four parallel arrays of 4-byte values, so slot 3 lies 12 bytes into each.
// The caller keeps slot below kSlots and makes sure a player record exists.
void SimEquipment::set_slot(int slot, std::uint32_t full_id, std::uint32_t row, std::uint32_t handle,
                            std::int32_t inv_index) {
    const auto s = static_cast<std::uintptr_t>(slot);
    mem::write<std::uint32_t>(pgd() + equip::kFullIds + 4 * s, full_id);
    mem::write<std::uint32_t>(pgd() + equip::kRows + 4 * s, row);
    mem::write<std::uint32_t>(pgd() + equip::kHandles + 4 * s, handle);
    mem::write<std::int32_t>(pgd() + equip::kInventoryIndex + 4 * s, inv_index);
}
std::uint32_t SimEquipment::full_id(int slot) const {
    return mem::read<std::uint32_t>(pgd() + equip::kFullIds + 4 * static_cast<std::uintptr_t>(slot));
}
std::uint32_t SimEquipment::row(int slot) const {
    return mem::read<std::uint32_t>(pgd() + equip::kRows + 4 * static_cast<std::uintptr_t>(slot));
}
std::uint32_t SimEquipment::handle(int slot) const {
    return mem::read<std::uint32_t>(pgd() + equip::kHandles + 4 * static_cast<std::uintptr_t>(slot));
}
std::int32_t SimEquipment::inv_index(int slot) const {
    return mem::read<std::int32_t>(pgd() + equip::kInventoryIndex + 4 * static_cast<std::uintptr_t>(slot));
}
std::int32_t SimEquipment::active_left() const { return mem::read<std::int32_t>(pgd() + equip::kActiveLeft); }
void SimEquipment::set_active_left(std::int32_t index) { mem::write<std::int32_t>(pgd() + equip::kActiveLeft, index); }
void SimEquipment::set_unlocked_talisman_slots(std::uint8_t slots) {
    mem::write<std::uint8_t>(pgd() + equip::kUnlockedTalismanSlots, slots);
}
// Memory slots live in a different record from the equipment and are 8 bytes apart, of which 4 are
// read: slot 3 starts 24 bytes in. The constructor marks them empty with -1.
std::int32_t SimEquipment::memory_slot(int i) const {
    return mem::read<std::int32_t>(world_.equip_magic_data() + equip::kMemorySlots + 8 * static_cast<std::uintptr_t>(i));
}
void SimEquipment::set_memory_slot(int i, std::int32_t spell) {
    mem::write<std::int32_t>(world_.equip_magic_data() + equip::kMemorySlots + 8 * static_cast<std::uintptr_t>(i), spell);
}
std::uint32_t SimEquipment::mixture(int i) const {
    return mem::read<std::uint32_t>(pgd() + equip::kMixture + 4 * static_cast<std::uintptr_t>(i));
}

}  // namespace platform::host::sim
