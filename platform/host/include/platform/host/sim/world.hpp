#pragma once
// The simulated game world around the player: the character records (`WorldChrMan` with its main
// player, `GameDataMan` with the player game data and inventory, `CSMenuMan`, `CSMouseMan`), the
// host's add-item and script-warp functions at their pinned places, and a scenario API for tests
// and the runner: load a character, pick up, buy or be dropped an item (each through the hookable
// add-item function, from any thread), kill the player, warp, leave the world.
//
//   sim::SimWorld world(sim);
//   world.load_character();
//   world.pick_up(0x40000FA0, 3);
//   world.warp(11101950);            // the player is gone for a few frames
//   world.advance_frames(10);
//
// Records (offsets the client reads):
//   WorldChrMan: main player pointer at 0x1E508.
//   main player: instance key (two u32 words) at 0x08; module holder pointer at 0x190 (its first
//     field points to the data module, whose hit points are the i32 at 0x138; its field at 0x80
//     points to the action block: request words (u64) at 0x10 and 0x20, disabled-action mask (u64)
//     at 0x40)); map word (u32:
//     area number in the top byte, block number in the next) at 0x6D0; play region id (u32) at
//     0x6E8; the handle of whoever last hit the player (u64; low word 0xFFFFFFFF: nobody) at
//     0x180; the two riding flags (u8 each) at 0x6F0 and 0x6F1; character debug flags (u32) at 0x530.
//   player game data: the eight attributes (i32 each, vigor first) at 0x3C; class (u8) at 0xBF.
//   GameDataMan: player game data pointer at 0x08; boss-fight word (u32) at 0xCC: the npc param id
//     of the character whose boss health bar is shown, 0 while none is.
//   CSMenuMan: popup pointer at 0x80, menu byte at 0x1A, selected-goods word (u32) at 1640,
//     selected magic (u32) at 0x66C, character menu flags (u8) at 0x680. CSMouseMan: mouse byte at 0x03.
//   CSLuaEventManager: pointers at 0x08 and 0x18; the pinned candidate slot holds the manager.
//   The pinned inventory slot holds the inventory object of the loaded character.
//   FieldArea: the fast-travel gate flag (i32) at 0x28; the travel menu opens only while the
//     event flag it names is set.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/sim/inventory.hpp"
#include "platform/host/sim/sim_host.hpp"

namespace platform::host::sim {

class EventFlagMan;

class SimWorld {
public:
    struct Options {
        // Entries the normal item list can hold.
        std::uint32_t inventory_capacity = 256;
        // Frames a warp keeps the player out of the world.
        int warp_frames = 4;
        // Frames the load screen of a respawn lasts.
        int respawn_frames = 4;
    };

    struct Character {
        std::int32_t hp = 500;
        std::uint32_t play_region = 1002000;
        std::uint8_t blessing_level = 0;
        // Held runes, as the save holds them.
        std::uint32_t runes = 0;
        std::uint32_t level = 9;
        std::uint32_t intelligence = 10;
        std::uint32_t faith = 10;
        std::uint32_t arcane = 10;
        std::uint8_t spirit_ash_level = 0;
        std::uint8_t flask_charges[2] = {4, 2};
        // The map the player stands on (mAA_BB).
        std::uint8_t map_area = 0;
        std::uint8_t map_block = 0;
        std::uint8_t character_class = 1;
        // Vigor, mind, endurance, strength, dexterity (intelligence, faith and arcane above).
        std::int32_t vigor = 10, mind = 10, endurance = 10, strength = 10, dexterity = 10;
    };

    // Defines the host's add-item and warp functions in the executable image (with their true
    // first bytes) and builds the Lua event manager; no character is loaded yet.
    explicit SimWorld(SimHost& host);
    SimWorld(SimHost& host, Options options);
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    SimHost& host() { return host_; }

    // --- the character --------------------------------------------------------------------------
    // Builds the character records and registers the singletons; the main player is in the world.
    void load_character(Character character);
    void load_character() { load_character(Character{}); }
    // Back to the title menu: no main player, no `GameDataMan`, no inventory slot.
    void leave_world();
    bool in_world() const;

    std::uintptr_t world_chr_man() const { return world_chr_man_; }
    std::uintptr_t main_player() const { return player_; }
    std::uintptr_t game_data_man() const { return game_data_man_; }
    std::uintptr_t player_game_data() const { return pgd_; }
    InventoryView inventory() const { return InventoryView(pgd_); }

    std::int32_t hp() const;
    void set_hp(std::int32_t hp);
    std::uint32_t play_region() const;
    void set_play_region(std::uint32_t region);
    std::uint8_t blessing_level() const;
    void set_boss_fight_word(std::uint32_t word);
    // The two right-hand weapon slots' item ids.
    void set_right_hand_weapons(std::uint32_t first, std::uint32_t second);
    std::uint8_t menu_byte() const;
    std::uint8_t mouse_byte() const;
    void set_menu_byte(std::uint8_t value);
    // The goods item a shop cursor selects (`CSMenuMan` u32 at 1640), as the menu writes it.
    void set_selected_goods(std::uint32_t word);
    // `CSMenuMan`: the selected magic (u32 at 0x66C), the popup pointer (at 0x80, non-null while a
    // popup menu is open) and the character menu flags byte (at 0x680, bit 3 the pause menu).
    void set_selected_magic(std::uint32_t word);
    void set_popup_open(bool open);
    void set_menu_flags(std::uint8_t flags);
    void set_pause_menu(bool open);
    // The player's character debug flags (u32 at 0x530).
    void set_debug_flags(std::uint32_t flags);

    // Where the player stands: the play region and the map (area and block numbers) together, as a
    // step across an area border changes them.
    void move_to(std::uint32_t play_region, std::uint8_t area, std::uint8_t block);
    std::uint32_t map_word() const;
    // The instance key the host gave the loaded character (a new one at every load).
    std::uint64_t instance_key() const;
    void set_riding(bool first, bool second);
    std::uint8_t character_class() const;
    std::array<std::int32_t, 8> attributes() const;
    void set_attributes(const std::array<std::int32_t, 8>& values);

    // Places an entry straight into a list, as a loaded save would hold it.
    void place_item(std::uint32_t id, std::uint32_t quantity);
    void place_key_item(std::uint32_t id, std::uint32_t quantity);
    void place_third_item(std::uint32_t id, std::uint32_t quantity);
    void place_storage_item(std::uint32_t id, std::uint32_t quantity);
    void place_storage_key_item(std::uint32_t id, std::uint32_t quantity);
    // The key list as the host may leave it: an entry at any slot, also past the list's length (the
    // length does not move), and a capacity and length of any value (an insane capacity too).
    void put_key_slot(std::uint32_t slot, std::uint32_t id, std::uint32_t quantity);
    void set_key_list_bounds(std::uint32_t capacity, std::uint32_t length);
    // The equipped great-rune word; and a character without a storage box.
    void set_great_rune_slot(std::uint32_t value);
    void drop_storage_box();
    // The character's level and attributes as a level-up at a grace changes them; `offset` is one
    // of pgd::kIntelligence, kFaith, kArcane.
    void set_level(std::uint32_t level);
    std::uint32_t level() const;
    void set_attribute(std::uintptr_t offset, std::uint32_t value);
    void set_flask_charges(std::uint8_t first, std::uint8_t second);
    void set_inventory_capacity(std::uint32_t entries);
    // The flask's two tear slots (u32 at 0x694 and 0x698 of the player game data), as mixing and
    // unmixing at a grace writes them.
    void set_tear_slots(std::uint32_t a, std::uint32_t b);
    // The goods list the tincture search walks first: entries pointer at 0x458 of the player game
    // data, its count (u32) behind the pointer at 0x460. An entry (24 bytes) holds the item handle
    // (u32) at 0 and the full item id (u32) at 4. `EquipMagicData` (0x88 bytes) hangs at 0x530.
    void place_goods_list_item(std::uint32_t handle, std::uint32_t id);
    std::uintptr_t equip_magic_data() const { return equip_magic_data_; }

    // --- what the world does --------------------------------------------------------------------
    // Each calls the host's add-item function through its hookable slot with a one-entry record,
    // on the calling thread, and returns the function's result.
    std::uint64_t pick_up(std::uint32_t id, std::uint32_t quantity = 1);
    std::uint64_t buy(std::uint32_t id, std::uint32_t quantity = 1);
    std::uint64_t enemy_drop(std::uint32_t id, std::uint32_t quantity = 1);
    // The full item id at byte 4 of the last record handed to the add-item function (after a
    // hook may have rewritten it).
    std::uint32_t last_record_id() const { return last_record_id_.load(); }

    void kill_player() { set_hp(0); }
    // The game's answer to a dead player: the held runes drop where the player fell, then a load
    // screen (no main player, no `GameDataMan`) of `respawn_frames` frames of `advance_frames`,
    // then the player stands at a grace with full hit points. Nothing happens to a living player.
    void respawn();
    bool respawning() const { return respawn_frames_left_ > 0; }
    // A load screen for a living player (a quit-out, a cutscene's load): the same frames without
    // the player and `GameDataMan` as a respawn, after which the player stands as before.
    void load_screen();
    std::uint32_t runes() const;
    std::int32_t max_hp() const { return max_hp_; }
    void set_runes(std::uint32_t runes);

    // Calls the host's script warp through its hookable slot, the way the game's menus do. The
    // player leaves the world at once and is back after `warp_frames` frames of `advance_frames`.
    std::uint64_t warp(std::uint32_t argument);
    bool warping() const { return warp_frames_left_ > 0; }
    // Which of the two pinned static slots hold the Lua event manager (at start only the first);
    // an empty slot holds null, as while the game is still building the manager.
    void place_lua_event_manager(bool in_first_slot, bool in_second_slot);
    std::vector<std::uint32_t> warps() const { return warps_; }

    // Runs frames of the host (every registered task) and moves the world on by as many frames.
    void advance_frames(int n);

    // --- the logical action layer -----------------------------------------------------------------
    // The player presses an action (its host action bits) on each of the next `frames` frames: the
    // input writes both request words at the start of a frame, and after the frame's tasks and
    // work the character performs it when a request bit is still there and not masked off.
    void press(std::uint64_t action_bits, int frames);
    // Frames on which a pressed action was performed.
    int performed() const { return performed_; }
    std::uintptr_t action_block() const { return action_block_; }
    std::uint64_t disabled_mask() const;

    // --- the fast-travel gate -----------------------------------------------------------------------
    // Registers `FieldArea` with this gate flag; `remove_field_area` takes it away again.
    void place_field_area(std::int32_t gate_flag);
    void remove_field_area();
    std::int32_t field_gate() const;
    void set_field_gate(std::int32_t gate_flag);
    // Whether the travel menu opens now: only with `FieldArea` and its gate flag (above 0) set.
    bool travel_menu_opens(const EventFlagMan& flags) const;

    // --- saves ------------------------------------------------------------------------------------
    // Loads the save again: a load screen, after which the given flags read as the save holds them
    // (off), whatever the session set since.
    void reload_save(EventFlagMan& flags, const std::vector<std::uint32_t>& unsaved_flags);

private:
    static std::uint64_t native_lua_warp(std::uintptr_t context, std::uintptr_t manager_part, std::uint32_t argument);
    std::uint64_t add_through_slot(std::uint32_t id, std::uint32_t quantity);
    void begin_warp(std::uint32_t argument);
    void publish_player(bool present);

    SimHost& host_;
    Options options_;
    BuildAddresses addresses_;

    std::uintptr_t lua_event_man_ = 0;
    std::uintptr_t world_chr_man_ = 0;
    std::uintptr_t player_ = 0;
    std::uintptr_t module_holder_ = 0;
    std::uintptr_t data_module_ = 0;
    std::uintptr_t game_data_man_ = 0;
    std::uintptr_t pgd_ = 0;
    std::uintptr_t menu_man_ = 0;
    std::uintptr_t popup_ = 0;
    std::uintptr_t mouse_man_ = 0;
    std::uintptr_t storage_ = 0;
    std::uintptr_t equip_magic_data_ = 0;
    std::uintptr_t goods_list_ = 0;
    std::uintptr_t goods_list_count_ = 0;
    std::uint32_t next_instance_ = 0x1000;

    int warp_frames_left_ = 0;
    int respawn_frames_left_ = 0;
    bool respawn_heals_ = true;
    std::int32_t max_hp_ = 500;
    std::vector<std::uint32_t> warps_;
    std::atomic<std::uint32_t> last_record_id_{0};
    std::uintptr_t action_block_ = 0;
    std::uint64_t press_bits_ = 0;
    int press_frames_ = 0;
    int performed_ = 0;
    std::uintptr_t field_area_ = 0;
};

}  // namespace platform::host::sim
