/*
 * Lays out a character and its managers in the host's arena as linked raw records, and plays the
 * events that change them. load_character builds the records and publishes them through singletons
 * and static slots; most readers and setters then work on that memory directly. Pickups, purchases
 * and warps go through the host's function table instead, so hooks see them. Being in the world
 * means that the player pointer in the character manager is set: warps, deaths and loading screens
 * clear it, and advance_frames puts it back when their countdown ends.
 */
#include "platform/host/sim/world.hpp"

#include "platform/host/sim/event_flags.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/host/memory.hpp"

namespace platform::host::sim {

namespace {

namespace mem = platform::host::memory;

constexpr std::size_t kWorldChrManSize = 0x1E600;
constexpr std::uintptr_t kMainPlayer = 0x1E508;
constexpr std::size_t kPlayerSize = 0x700;
constexpr std::uintptr_t kWorldModuleHolder = 0x190;
constexpr std::uintptr_t kActionBlock = 0x80;  // in the module holder
// This and the next two are offsets in the action block, each of a 64-bit mask of action bits.
constexpr std::uintptr_t kRequestA = 0x10;
constexpr std::uintptr_t kRequestB = 0x20;
constexpr std::uintptr_t kDisabledMask = 0x40;
constexpr std::uintptr_t kFieldAreaGate = 0x28;
constexpr std::uintptr_t kWorldHp = 0x138;
constexpr std::uintptr_t kPlayRegion = 0x6E8;
// Two 32-bit words that instance_key reads as a single 64-bit value.
constexpr std::uintptr_t kInstanceKey = 0x08;
// The area sits in the top byte and the block in the one below it.
constexpr std::uintptr_t kMapWord = 0x6D0;
constexpr std::uintptr_t kRiding = 0x6F0;
constexpr std::uintptr_t kAttributes = 0x3C;
constexpr std::uintptr_t kClass = 0xBF;
constexpr std::size_t kGameDataManSize = 0x158;
constexpr std::uintptr_t kWorldLastHitBy = 0x180;
constexpr std::uintptr_t kGoodsListEntries = 0x458;
constexpr std::uintptr_t kGoodsListCount = 0x460;
constexpr std::uintptr_t kEquipMagicData = 0x530;
constexpr std::size_t kEquipMagicDataSize = 0x88;
constexpr std::uint32_t kGoodsListSlots = 64;
constexpr std::uintptr_t kTearSlotA = 0x694;
constexpr std::uintptr_t kTearSlotB = 0x698;
// In the GameDataMan record: the pointer to the player's data block.
constexpr std::uintptr_t kPlayerGameData = 0x08;
constexpr std::uintptr_t kBossWord = 0xCC;
constexpr std::uintptr_t kMenuByte = 0x1A;
constexpr std::uintptr_t kMouseByte = 0x03;

// Entries allocated for each list; the capacity the host enforces may be lower.
constexpr std::uint32_t kNormalSlots = 2048;
constexpr std::uint32_t kKeySlots = 512;
constexpr std::uint32_t kThirdSlots = 256;
constexpr std::uint32_t kStorageSlots = 512;

constexpr std::size_t kRecordSize = 0x30;
constexpr std::uint32_t kNoItem = 0xFFFFFFFFu;

using AddItemFn = std::uint64_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uint64_t);
using LuaWarpFn = std::uint64_t (*)(std::uintptr_t, std::uintptr_t, std::uint32_t);

}  // namespace

SimWorld::SimWorld(SimHost& host) : SimWorld(host, Options{}) {}

SimWorld::SimWorld(SimHost& host, Options options) : host_(host), options_(options) {
    // Functions and static slots are placed in the mapped image, so a host without a build cannot
    // carry a world.
    if (!host_.build()) throw std::logic_error("a simulated world needs a mapped executable image");
    addresses_ = build_info(*host_.build()).addresses;
    host_.define_function(addresses_.add_item, add_item_prologue(), code_address(&native_add_item));
    host_.define_function(addresses_.lua_warp, lua_warp_prologue(), code_address(&SimWorld::native_lua_warp));

    // The Lua event manager is built with the game; its part at 0x18 leads back to this world so
    // that the host's warp function knows whose player to move.
    auto& arena = host_.arena();
    lua_event_man_ = arena.allocate(0x40);
    const std::uintptr_t context = arena.allocate(0x20);
    const std::uintptr_t event_part = arena.allocate(0x20);
    // Two links must agree later: the context's second word and the manager's word at 0x08 both
    // lead to the event part, and native_lua_warp compares them. The context's first word is this
    // object, which that static function has no other way to find.
    mem::write<std::uint64_t>(context, reinterpret_cast<std::uintptr_t>(this));
    mem::write<std::uint64_t>(context + 0x08, event_part);
    mem::write<std::uint64_t>(lua_event_man_ + 0x08, event_part);
    mem::write<std::uint64_t>(lua_event_man_ + 0x18, context);
    // Slot a alone is filled here; place_lua_event_manager can move the manager to the other slot,
    // fill both or clear both.
    host_.set_static(addresses_.lua_event_man_slot_a, lua_event_man_);

    menu_man_ = arena.allocate(0x700);  // the character menu flags byte sits at 0x680
    mouse_man_ = arena.allocate(0x10);
    host_.set_singleton("CSMenuMan", menu_man_);
    host_.set_singleton("CSMouseMan", mouse_man_);
}

SimWorld::~SimWorld() {
    // Run before the rest is withdrawn, as it takes the player, GameDataMan and the inventory slot
    // away.
    if (world_chr_man_ != 0) leave_world();
    host_.set_static(addresses_.lua_event_man_slot_a, 0);
    host_.set_static(addresses_.lua_event_man_slot_b, 0);
    host_.remove_singleton("CSMenuMan");
    host_.remove_singleton("CSMouseMan");
    // The records stay in the arena until the sim goes: a hook running late must not touch freed
    // memory.
}

void SimWorld::load_character(Character character) {
    // A second load leaves the old world first and then builds fresh blocks. The previous ones are
    // not reused, so an old pointer does not come to mean the new character.
    if (world_chr_man_ != 0) leave_world();
    auto& arena = host_.arena();
    world_chr_man_ = arena.allocate(kWorldChrManSize);
    player_ = arena.allocate(kPlayerSize);
    // The size reaches just past the last field used: kActionBlock at 0x80 plus an 8-byte pointer
    // makes 0x88. The action block below ends the same way, with its mask at 0x40 and 0x48 bytes
    // in all.
    module_holder_ = arena.allocate(0x88);
    action_block_ = arena.allocate(0x48);
    data_module_ = arena.allocate(0x200);
    game_data_man_ = arena.allocate(kGameDataManSize);
    pgd_ = arena.allocate(pgd::kSize);
    const std::uintptr_t normal = arena.allocate(kNormalSlots * pgd::kEntrySize);
    const std::uintptr_t key = arena.allocate(kKeySlots * pgd::kEntrySize);
    const std::uintptr_t third = arena.allocate(kThirdSlots * pgd::kEntrySize);
    storage_ = arena.allocate(0x40);
    const std::uintptr_t storage_entries = arena.allocate(kStorageSlots * pgd::kEntrySize);
    const std::uintptr_t storage_key = arena.allocate(kKeySlots * pgd::kEntrySize);

    mem::write<std::uint64_t>(player_ + kWorldModuleHolder, module_holder_);
    mem::write<std::uint64_t>(module_holder_, data_module_);
    mem::write<std::uint64_t>(module_holder_ + kActionBlock, action_block_);
    mem::write<std::int32_t>(data_module_ + kWorldHp, character.hp);
    mem::write<std::uint32_t>(player_ + kPlayRegion, character.play_region);
    // Area 60 (0x3C) and block 42 (0x2A) give 0x3C2A0000.
    mem::write<std::uint32_t>(player_ + kMapWord,
                              std::uint32_t{character.map_area} << 24 | std::uint32_t{character.map_block} << 16);
    mem::write<std::uint32_t>(player_ + kInstanceKey, 0xFFFF0000u);
    // Goes up with each load, so instance_key tells one loaded character from the next.
    mem::write<std::uint32_t>(player_ + kInstanceKey + 4, next_instance_++);
    mem::write<std::uint64_t>(game_data_man_ + kPlayerGameData, pgd_);
    mem::write<std::uint8_t>(pgd_ + pgd::kBlessingLevel, character.blessing_level);
    mem::write<std::uint32_t>(pgd_ + pgd::kRunes, character.runes);
    // Kept at 1 or more, so that healing after a respawn gives a living character even if this one
    // was loaded with no health.
    max_hp_ = std::max(character.hp, 1);
    respawn_frames_left_ = 0;
    // The capacity may be set lower than the allocation but not higher, so it does not promise
    // entries that have no memory.
    mem::write<std::uint32_t>(pgd_ + pgd::kNormalCapacity, std::min(options_.inventory_capacity, kNormalSlots));
    mem::write<std::uint64_t>(pgd_ + pgd::kNormalEntries, normal);
    // The host marks a key slot nobody holds with an id no item has.
    for (std::uint32_t i = 0; i < kKeySlots; ++i) {
        // An entry holds its handle at 0, the item id at 4 and the quantity at 8.
        mem::write<std::uint32_t>(key + std::uintptr_t{i} * pgd::kEntrySize + 4, kNoItem);
        mem::write<std::uint32_t>(storage_key + std::uintptr_t{i} * pgd::kEntrySize + 4, kNoItem);
    }
    mem::write<std::uint64_t>(pgd_ + pgd::kKeyEntries, key);
    mem::write<std::uint32_t>(pgd_ + pgd::kKeyCapacity, kKeySlots);
    mem::write<std::uint64_t>(pgd_ + pgd::kThirdEntries, third);
    mem::write<std::uint64_t>(pgd_ + pgd::kStorage, storage_);
    mem::write<std::uint64_t>(storage_ + pgd::kStorageEntries, storage_entries);
    // Within the storage's key block the capacity is at 0x14, the entries pointer at 0x18 and the
    // count at 0x20, where place_storage_key_item uses it.
    mem::write<std::uint64_t>(storage_ + pgd::kStorageKeyBlock + 0x18, storage_key);
    mem::write<std::uint32_t>(storage_ + pgd::kStorageKeyBlock + 0x14, kKeySlots);
    mem::write<std::uint32_t>(pgd_ + pgd::kLevel, character.level);
    mem::write<std::uint8_t>(pgd_ + kClass, character.character_class);
    // Five attributes go in as consecutive words from kAttributes, while the other three have
    // named offsets of their own. attributes() reads eight words in a row from 0x3C, the last one
    // at 0x3C + 28 = 0x58.
    const std::array<std::int32_t, 5> first_five{character.vigor, character.mind, character.endurance,
                                                 character.strength, character.dexterity};
    for (std::size_t i = 0; i < first_five.size(); ++i) {
        mem::write<std::int32_t>(pgd_ + kAttributes + 4 * i, first_five[i]);
    }
    mem::write<std::uint32_t>(pgd_ + pgd::kIntelligence, character.intelligence);
    mem::write<std::uint32_t>(pgd_ + pgd::kFaith, character.faith);
    mem::write<std::uint32_t>(pgd_ + pgd::kArcane, character.arcane);
    mem::write<std::uint8_t>(pgd_ + pgd::kSpiritAshLevel, character.spirit_ash_level);
    mem::write<std::uint8_t>(pgd_ + pgd::kFlaskCharges, character.flask_charges[0]);
    mem::write<std::uint8_t>(pgd_ + pgd::kFlaskCharges + 1, character.flask_charges[1]);
    mem::write<std::uint8_t>(pgd_ + pgd::kReady, 1);
    mem::write<std::uint64_t>(player_ + kWorldLastHitBy, ~std::uint64_t{0});
    equip_magic_data_ = arena.allocate(kEquipMagicDataSize);
    goods_list_ = arena.allocate(kGoodsListSlots * pgd::kEntrySize);
    goods_list_count_ = arena.allocate(8);
    mem::write<std::uint64_t>(pgd_ + kEquipMagicData, equip_magic_data_);
    mem::write<std::uint64_t>(pgd_ + kGoodsListEntries, goods_list_);
    // This field points to the count, which has a block of its own, unlike the lists that keep
    // their count beside the entries pointer.
    mem::write<std::uint64_t>(pgd_ + kGoodsListCount, goods_list_count_);

    host_.set_singleton("WorldChrMan", world_chr_man_);
    host_.set_singleton("GameDataMan", game_data_man_);
    host_.set_static(addresses_.inventory_slot, pgd_ + pgd::kInventoryObject);
    // Comes last, so the records are filled and the singletons registered by the time in_world
    // turns true.
    publish_player(true);
}

void SimWorld::set_tear_slots(std::uint32_t a, std::uint32_t b) {
    if (pgd_ == 0) return;
    mem::write<std::uint32_t>(pgd_ + kTearSlotA, a);
    mem::write<std::uint32_t>(pgd_ + kTearSlotB, b);
}

// Does nothing before a character is loaded and throws once 64 entries are in. The count is raised
// after the entry has been written.
void SimWorld::place_goods_list_item(std::uint32_t handle, std::uint32_t id) {
    if (goods_list_ == 0) return;
    const std::uint32_t count = mem::read<std::uint32_t>(goods_list_count_);
    if (count >= kGoodsListSlots) throw std::out_of_range("the goods list is full");
    const std::uintptr_t entry = goods_list_ + std::uintptr_t{count} * pgd::kEntrySize;
    mem::write<std::uint32_t>(entry, handle);
    mem::write<std::uint32_t>(entry + 4, id);
    mem::write<std::uint32_t>(entry + 8, 1);
    mem::write<std::uint32_t>(goods_list_count_, count + 1);
}

void SimWorld::leave_world() {
    if (world_chr_man_ == 0) return;
    // WorldChrMan stays registered with an empty player pointer, and world_chr_man_ keeps its
    // value, so code that looks the manager up finds it without a player.
    publish_player(false);
    host_.remove_singleton("GameDataMan");
    host_.set_static(addresses_.inventory_slot, 0);
    // Clearing both countdowns keeps a warp or respawn that was under way from bringing the player
    // back after the world was left.
    warp_frames_left_ = 0;
    respawn_frames_left_ = 0;
}

// Acts on a dead character, and not while a respawn or loading screen is already running. The
// runes are lost at once; the health comes back when the countdown ends.
void SimWorld::respawn() {
    if (world_chr_man_ == 0 || hp() > 0 || respawn_frames_left_ > 0) return;
    set_runes(0);
    publish_player(false);
    host_.remove_singleton("GameDataMan");
    // At least one frame, because advance_frames brings the player back when a positive countdown
    // reaches zero; a countdown that started at zero would not end.
    respawn_frames_left_ = std::max(options_.respawn_frames, 1);
    respawn_heals_ = true;
}

// Takes the same way out and back as respawn, but runes and health stay as they are. It needs the
// player to be in the world, so it does nothing during a warp.
void SimWorld::load_screen() {
    if (world_chr_man_ == 0 || respawn_frames_left_ > 0 || !in_world()) return;
    publish_player(false);
    host_.remove_singleton("GameDataMan");
    respawn_frames_left_ = std::max(options_.respawn_frames, 1);
    respawn_heals_ = false;
}

// Like the other plain readers and setters of the player's records, this has no check of its own:
// a character must have been loaded first.
std::uint32_t SimWorld::runes() const { return mem::read<std::uint32_t>(pgd_ + pgd::kRunes); }
void SimWorld::set_runes(std::uint32_t runes) { mem::write<std::uint32_t>(pgd_ + pgd::kRunes, runes); }

bool SimWorld::in_world() const {
    return world_chr_man_ != 0 && mem::read_pointer(world_chr_man_ + kMainPlayer) != 0;
}

// Only the pointer in the manager changes. The player's block keeps its address and contents, so
// what was written before a warp is there after it.
void SimWorld::publish_player(bool present) {
    if (world_chr_man_ != 0) mem::write<std::uint64_t>(world_chr_man_ + kMainPlayer, present ? player_ : 0);
}

std::int32_t SimWorld::hp() const { return mem::read<std::int32_t>(data_module_ + kWorldHp); }
void SimWorld::set_hp(std::int32_t hp) { mem::write<std::int32_t>(data_module_ + kWorldHp, hp); }
std::uint32_t SimWorld::play_region() const { return mem::read<std::uint32_t>(player_ + kPlayRegion); }
void SimWorld::set_play_region(std::uint32_t region) { mem::write<std::uint32_t>(player_ + kPlayRegion, region); }
std::uint8_t SimWorld::blessing_level() const { return mem::read<std::uint8_t>(pgd_ + pgd::kBlessingLevel); }
void SimWorld::set_boss_fight_word(std::uint32_t word) { mem::write<std::uint32_t>(game_data_man_ + kBossWord, word); }
void SimWorld::set_right_hand_weapons(std::uint32_t first, std::uint32_t second) {
    mem::write<std::uint32_t>(pgd_ + pgd::kRightHandWeapons, first);
    mem::write<std::uint32_t>(pgd_ + pgd::kRightHandWeapons + 4, second);
}
std::uint8_t SimWorld::menu_byte() const { return mem::read<std::uint8_t>(menu_man_ + kMenuByte); }
std::uint8_t SimWorld::mouse_byte() const { return mem::read<std::uint8_t>(mouse_man_ + kMouseByte); }
void SimWorld::set_menu_byte(std::uint8_t value) { mem::write<std::uint8_t>(menu_man_ + kMenuByte, value); }
// 1640 is 0x668, the word directly before the one for the selected magic at 0x66C.
void SimWorld::set_selected_goods(std::uint32_t word) { mem::write<std::uint32_t>(menu_man_ + 1640, word); }
void SimWorld::set_selected_magic(std::uint32_t word) { mem::write<std::uint32_t>(menu_man_ + 0x66C, word); }
void SimWorld::set_popup_open(bool open) {
    // Allocated on first use and kept; opening and closing just set or clear the pointer to it.
    if (popup_ == 0) popup_ = host_.arena().allocate(0x10);
    mem::write<std::uint64_t>(menu_man_ + 0x80, open ? popup_ : 0);
}
void SimWorld::set_menu_flags(std::uint8_t flags) { mem::write<std::uint8_t>(menu_man_ + 0x680, flags); }
void SimWorld::set_pause_menu(bool open) {
    // Read first so that the other flag bits survive: 0x05 becomes 0x0D when the menu opens and
    // 0x05 again when it closes.
    const std::uint8_t flags = mem::read<std::uint8_t>(menu_man_ + 0x680);
    set_menu_flags(open ? static_cast<std::uint8_t>(flags | 0x08) : static_cast<std::uint8_t>(flags & ~0x08));
}
void SimWorld::set_debug_flags(std::uint32_t flags) { mem::write<std::uint32_t>(player_ + 0x530, flags); }

// Changes the place without a loading screen: the player stays published and keeps its instance
// key. The low 16 bits of the map word become zero.
void SimWorld::move_to(std::uint32_t play_region, std::uint8_t area, std::uint8_t block) {
    mem::write<std::uint32_t>(player_ + kPlayRegion, play_region);
    mem::write<std::uint32_t>(player_ + kMapWord, std::uint32_t{area} << 24 | std::uint32_t{block} << 16);
}
std::uint32_t SimWorld::map_word() const { return mem::read<std::uint32_t>(player_ + kMapWord); }
std::uint64_t SimWorld::instance_key() const { return mem::read<std::uint64_t>(player_ + kInstanceKey); }
void SimWorld::set_riding(bool first, bool second) {
    mem::write<std::uint8_t>(player_ + kRiding, first ? 1 : 0);
    mem::write<std::uint8_t>(player_ + kRiding + 1, second ? 1 : 0);
}
std::uint8_t SimWorld::character_class() const { return mem::read<std::uint8_t>(pgd_ + kClass); }
std::array<std::int32_t, 8> SimWorld::attributes() const {
    std::array<std::int32_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = mem::read<std::int32_t>(pgd_ + kAttributes + 4 * i);
    return out;
}
void SimWorld::set_attributes(const std::array<std::int32_t, 8>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) mem::write<std::int32_t>(pgd_ + kAttributes + 4 * i, values[i]);
}

// Writes the entry straight into the list, so hooks on the add-item function do not see it. The
// bound is the allocated 2048 entries and not the capacity set in the player's data.
void SimWorld::place_item(std::uint32_t id, std::uint32_t quantity) {
    const std::uint32_t count = mem::read<std::uint32_t>(pgd_ + pgd::kNormalCount);
    if (count >= kNormalSlots) throw std::out_of_range("normal item list is full");
    const std::uintptr_t e = mem::read_pointer(pgd_ + pgd::kNormalEntries) + std::uintptr_t{count} * pgd::kEntrySize;
    // The handle carries the entry's index in its low bits: the third item placed gets 0x80000002.
    mem::write<std::uint32_t>(e + 0, 0x80000000u | count);
    mem::write<std::uint32_t>(e + 4, id);
    mem::write<std::uint32_t>(e + 8, quantity);
    mem::write<std::uint32_t>(pgd_ + pgd::kNormalCount, count + 1);
}

namespace {

// Appends an entry to a list whose count sits at `count_at` and whose entries pointer at
// `entries_at`.
void append_entry(std::uintptr_t count_at, std::uintptr_t entries_at, std::uint32_t slots, std::uint32_t handle_bits,
                  std::uint32_t id, std::uint32_t quantity, const char* full_text) {
    const std::uint32_t count = mem::read<std::uint32_t>(count_at);
    if (count >= slots) throw std::out_of_range(full_text);
    const std::uintptr_t e = mem::read_pointer(entries_at) + std::uintptr_t{count} * pgd::kEntrySize;
    // The caller's high bits name the list and the low bits give the index, so equal positions in
    // different lists have different handles: 0x90000002 for the third key item, 0xA0000002 for
    // that of the third list.
    mem::write<std::uint32_t>(e + 0, handle_bits | count);
    mem::write<std::uint32_t>(e + 4, id);
    mem::write<std::uint32_t>(e + 8, quantity);
    mem::write<std::uint32_t>(count_at, count + 1);
}

}  // namespace

void SimWorld::place_key_item(std::uint32_t id, std::uint32_t quantity) {
    // The key list's length field serves as the count, so an item goes in behind the length that
    // set_key_list_bounds last stored.
    append_entry(pgd_ + pgd::kKeyLength, pgd_ + pgd::kKeyEntries, kKeySlots, 0x90000000u, id, quantity,
                 "key item list is full");
}

void SimWorld::place_third_item(std::uint32_t id, std::uint32_t quantity) {
    append_entry(pgd_ + pgd::kThirdCount, pgd_ + pgd::kThirdEntries, kThirdSlots, 0xA0000000u, id, quantity,
                 "third item list is full");
}

void SimWorld::place_storage_item(std::uint32_t id, std::uint32_t quantity) {
    append_entry(storage_ + pgd::kStorageCount, storage_ + pgd::kStorageEntries, kStorageSlots, 0xB0000000u, id,
                 quantity, "storage is full");
}

void SimWorld::place_storage_key_item(std::uint32_t id, std::uint32_t quantity) {
    const std::uintptr_t block = storage_ + pgd::kStorageKeyBlock;
    append_entry(block + 0x20, block + 0x18, kKeySlots, 0xC0000000u, id, quantity, "storage key list is full");
}

// Writes one chosen slot and leaves the list's length alone, which lets a slot beyond the length
// be filled or a gap be left between items.
void SimWorld::put_key_slot(std::uint32_t slot, std::uint32_t id, std::uint32_t quantity) {
    if (slot >= kKeySlots) throw std::out_of_range("key slot beyond the allocated list");
    const std::uintptr_t e = mem::read_pointer(pgd_ + pgd::kKeyEntries) + std::uintptr_t{slot} * pgd::kEntrySize;
    mem::write<std::uint32_t>(e + 0, 0x90000000u | slot);
    mem::write<std::uint32_t>(e + 4, id);
    mem::write<std::uint32_t>(e + 8, quantity);
}

void SimWorld::set_key_list_bounds(std::uint32_t capacity, std::uint32_t length) {
    mem::write<std::uint32_t>(pgd_ + pgd::kKeyCapacity, capacity);
    // The length is cut to the allocated 512 slots, so 600 is stored as 512, while the capacity is
    // stored as given.
    mem::write<std::uint32_t>(pgd_ + pgd::kKeyLength, std::min(length, kKeySlots));
}

void SimWorld::set_great_rune_slot(std::uint32_t value) { mem::write<std::uint32_t>(pgd_ + pgd::kGreatRuneSlot, value); }

// Clears the link in the player's data. The block itself stays, and place_storage_item still
// writes to it through storage_.
void SimWorld::drop_storage_box() { mem::write<std::uint64_t>(pgd_ + pgd::kStorage, 0); }

void SimWorld::set_level(std::uint32_t level) { mem::write<std::uint32_t>(pgd_ + pgd::kLevel, level); }
std::uint32_t SimWorld::level() const { return mem::read<std::uint32_t>(pgd_ + pgd::kLevel); }
// The offset counts from the start of the player's data block and is not checked against its size.
void SimWorld::set_attribute(std::uintptr_t offset, std::uint32_t value) {
    mem::write<std::uint32_t>(pgd_ + offset, value);
}
void SimWorld::set_flask_charges(std::uint8_t first, std::uint8_t second) {
    mem::write<std::uint8_t>(pgd_ + pgd::kFlaskCharges, first);
    mem::write<std::uint8_t>(pgd_ + pgd::kFlaskCharges + 1, second);
}

void SimWorld::set_inventory_capacity(std::uint32_t entries) {
    mem::write<std::uint32_t>(pgd_ + pgd::kNormalCapacity, std::min(entries, kNormalSlots));
}

// The common way in for pickups, purchases and drops. It calls whatever the function table holds
// at this moment, which is the replacement once a detour on add_item is enabled.
std::uint64_t SimWorld::add_through_slot(std::uint32_t id, std::uint32_t quantity) {
    if (pgd_ == 0) throw std::logic_error("no character is loaded");
    const std::uintptr_t fn = host_.function_slot(addresses_.add_item);
    // The record and result area live on this thread's stack, as in the game.
    alignas(16) std::uint8_t record[kRecordSize] = {};
    alignas(16) std::uint8_t result[0x20] = {};
    const auto at = reinterpret_cast<std::uintptr_t>(record);
    mem::write<std::uint32_t>(at + 0x00, 1);
    mem::write<std::uint32_t>(at + 0x04, id);
    mem::write<std::uint32_t>(at + 0x08, quantity);
    mem::write<std::uint64_t>(at + 0x10, ~std::uint64_t{0});
    mem::write<std::uint64_t>(at + 0x20, ~std::uint64_t{0});
    mem::write<std::uint32_t>(at + 0x2C, ~std::uint32_t{0});
    const std::uint64_t r = as_function<AddItemFn>(fn)(pgd_ + pgd::kInventoryObject, at,
                                                       reinterpret_cast<std::uintptr_t>(result), 0);
    // The called code gets the record by address and may rewrite it, so the id is read back after
    // the call instead of being taken from the argument.
    last_record_id_.store(mem::read<std::uint32_t>(at + 0x04));
    return r;
}

std::uint64_t SimWorld::pick_up(std::uint32_t id, std::uint32_t quantity) { return add_through_slot(id, quantity); }
std::uint64_t SimWorld::buy(std::uint32_t id, std::uint32_t quantity) { return add_through_slot(id, quantity); }
std::uint64_t SimWorld::enemy_drop(std::uint32_t id, std::uint32_t quantity) {
    return add_through_slot(id, quantity);
}

// Passes the two parts as they stand in the manager's memory, so a manager whose links were
// changed leads to a call that native_lua_warp refuses.
std::uint64_t SimWorld::warp(std::uint32_t argument) {
    const std::uintptr_t fn = host_.function_slot(addresses_.lua_warp);
    return as_function<LuaWarpFn>(fn)(mem::read_pointer(lua_event_man_ + 0x18),
                                      mem::read_pointer(lua_event_man_ + 0x08), argument);
}

void SimWorld::place_lua_event_manager(bool in_first_slot, bool in_second_slot) {
    host_.set_static(addresses_.lua_event_man_slot_a, in_first_slot ? lua_event_man_ : 0);
    host_.set_static(addresses_.lua_event_man_slot_b, in_second_slot ? lua_event_man_ : 0);
}

std::uint64_t SimWorld::native_lua_warp(std::uintptr_t context, std::uintptr_t manager_part,
                                        std::uint32_t argument) {
    // The host's script functions need both parts of the manager: a call with anything else
    // queues no warp.
    if (context < mem::kLowestPointer) return 0;
    auto* world = reinterpret_cast<SimWorld*>(mem::read_pointer(context));
    // The second argument must be the very part that the context names; a mismatch returns 0 and
    // records no warp.
    if (world == nullptr || manager_part != mem::read_pointer(context + 0x08)) return 0;
    world->begin_warp(argument);
    return 1;
}

void SimWorld::begin_warp(std::uint32_t argument) {
    // The request is recorded even without a loaded character; just the loading that follows is
    // skipped then.
    warps_.push_back(argument);
    if (world_chr_man_ == 0) return;
    // During a warp only the player pointer goes away, while GameDataMan stays registered, unlike
    // in a respawn or loading screen.
    publish_player(false);
    warp_frames_left_ = std::max(options_.warp_frames, 1);
}

// Wraps the host's frames with what the character does in them. Presses, warps and respawns make
// progress here, so advancing the host directly leaves them standing.
void SimWorld::advance_frames(int n) {
    for (int i = 0; i < n; ++i) {
        // Decided before the host's frame, since tasks in it may take the player out of the world.
        // Frames spent outside the world do not use up the press.
        const bool pressing = press_frames_ > 0 && in_world();
        if (pressing) {
            --press_frames_;
            // The bits are added to what is already requested, in both masks, so requests made by
            // other code are kept.
            mem::write<std::uint64_t>(action_block_ + kRequestA, mem::read<std::uint64_t>(action_block_ + kRequestA) | press_bits_);
            mem::write<std::uint64_t>(action_block_ + kRequestB, mem::read<std::uint64_t>(action_block_ + kRequestB) | press_bits_);
        }
        // Tasks run between the request and its evaluation, which gives a hook the chance to clear
        // request bits or to set the disabled mask.
        host_.advance_frames(1);
        if (action_block_ != 0) {
            // The character acts on what is still requested and not disabled, then the requests are spent.
            const std::uint64_t requested =
                mem::read<std::uint64_t>(action_block_ + kRequestA) | mem::read<std::uint64_t>(action_block_ + kRequestB);
            // With 0b110 requested and 0b010 disabled, 0b100 stays live. A press of 0b010 alone
            // would then not count as performed.
            const std::uint64_t live = requested & ~mem::read<std::uint64_t>(action_block_ + kDisabledMask);
            if (pressing && (live & press_bits_) != 0) ++performed_;
            mem::write<std::uint64_t>(action_block_ + kRequestA, 0);
            mem::write<std::uint64_t>(action_block_ + kRequestB, 0);
        }
        // A countdown of 2 ends with the second frame, so the player is missing for the tasks of
        // both frames and there for the third.
        if (warp_frames_left_ > 0 && --warp_frames_left_ == 0) publish_player(true);
        if (respawn_frames_left_ > 0 && --respawn_frames_left_ == 0) {
            if (respawn_heals_) set_hp(max_hp_);
            // Registered again before the player is published, so code that sees the player can
            // also find its data.
            host_.set_singleton("GameDataMan", game_data_man_);
            publish_player(true);
        }
    }
}

// Takes effect in the next advance_frames and replaces a press that is still running.
void SimWorld::press(std::uint64_t action_bits, int frames) {
    press_bits_ = action_bits;
    press_frames_ = frames;
}

std::uint64_t SimWorld::disabled_mask() const {
    return action_block_ == 0 ? 0 : mem::read<std::uint64_t>(action_block_ + kDisabledMask);
}

// The block is made on the first call and reused later, so placing the area again keeps its
// address.
void SimWorld::place_field_area(std::int32_t gate_flag) {
    if (field_area_ == 0) field_area_ = host_.arena().allocate(0x40);
    mem::write<std::int32_t>(field_area_ + kFieldAreaGate, gate_flag);
    host_.set_singleton("FieldArea", field_area_);
}

void SimWorld::remove_field_area() { host_.remove_singleton("FieldArea"); }

// Reads the block even while FieldArea is not registered, as remove_field_area leaves the contents
// in place; 0 stands for an area that was not placed yet.
std::int32_t SimWorld::field_gate() const {
    return field_area_ == 0 ? 0 : mem::read<std::int32_t>(field_area_ + kFieldAreaGate);
}

void SimWorld::set_field_gate(std::int32_t gate_flag) {
    if (field_area_ != 0) mem::write<std::int32_t>(field_area_ + kFieldAreaGate, gate_flag);
}

bool SimWorld::travel_menu_opens(const EventFlagMan& flags) const {
    // Asks the registry as well as the pointer, because a removed field area keeps its block. The
    // lookup adds to the host's count for that name.
    if (field_area_ == 0 || !host_.find_singleton("FieldArea")) return false;
    const std::int32_t gate = field_gate();
    // A gate of zero or below names no flag, so the menu stays shut whatever the flags hold.
    return gate > 0 && flags.get(static_cast<std::uint32_t>(gate));
}

void SimWorld::reload_save(EventFlagMan& flags, const std::vector<std::uint32_t>& unsaved_flags) {
    load_screen();
    // The flags are cleared even when load_screen had nothing to do, for instance because the
    // player was out of the world already.
    for (const auto flag : unsaved_flags) flags.set(flag, false);
}

}  // namespace platform::host::sim
