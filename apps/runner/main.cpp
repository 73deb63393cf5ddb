#include <dlfcn.h>
// The headless runner: loads the client into the simulated host the way the mod loader would (the
// library entry on the loading thread, the start-up worker, the host's task thread, the render
// thread driving headless overlay frames) and plays a scenario of player actions.
//
//   ks-runner --client-dir DIR [--build 2.6.2.0] [--frames N] [--scenario FILE] [--no-cstask]
//             [--hold-install-mutex] [--product NAME] [--language N] [--display WxH] [--module PATH]...
//             [--library NAME]...   (a library loaded beside the game, found by its file name)
//             [--handshake-time-limit-ms N]   (the connection's handshake limit instead of 30 s)
//             [--long-frames]   (every frame of the client counts as a long one, as on a slow machine)
//             [--lock-files-full]   (the disk that holds the named mutexes' lock files is full)
//
// Scenario steps act as the player: in the game ("wait", "enter_world" with a save "slot",
// "leave_world", "pick_up_check", "show_check_name", "menu_warp", "edit_config" of tyconfig.json),
// through the client ("warp_to_grace", as the console's warp command asks it) and on the overlay
// ("click" on a window's text, "type", "key", and "screenshot", which writes a PNG of the next
// overlay frame; a relative file is put in DIR).
//
// "tyconfig.json" is read from DIR, where the client library lies; the client's log goes to DIR/log
// and is echoed on standard output.
//
// A scenario is a JSON array of steps, each {"do": ACTION, ...}:
//   wait {frames}                      simulated frames
//   wait_for {log, count, seconds}     simulated frames until the client's log of this launch holds
//                                      the text `log` (or `text`) `count` times (1 when not given);
//                                      the runner fails (status 3) when `seconds` (120 when not
//                                      given) pass first
//   wait_for_overlay {text, window, seconds}
//                                      simulated frames until a drawn overlay frame holds the text
//                                      (with `window`, a full name or "###" and its identity: that
//                                      window, shown, holds it; with no text, is shown); status 3
//                                      when `seconds`, 120 when not given, pass first
//   wait_held {items, seconds}         simulated frames until the loaded character holds at least
//                                      the given quantities ({"0x40000fa0": 2, ...}, full item ids
//                                      in hexadecimal), at most `seconds` (120); status 3 if not
//   wait_in_world {seconds}            simulated frames until the player stands in the world: a
//                                      character loaded and no warp or load screen under way (at
//                                      most `seconds`, 120; status 3 if not)
//   wait_checked {locations, seconds}  simulated frames until the server has confirmed the given
//                                      locations checked to the connected client, at most
//                                      `seconds` (120); status 3 if not
//   wait_saved                         until the client's file workers have done what was handed to
//                                      them so far (its jobs run, its save files on the disk)
//   wait_action {text, disabled, seconds}
//                                      simulated frames until the game's disabled-action mask holds
//                                      (or, with disabled false, no longer holds) the action `text`
//                                      ("roll", "r1", ...), at most `seconds` (120); status 3 if not
//   enter_world {slot}                 loads the character of a save slot (0 when not given)
//   leave_world                        back to the title menu; the slot keeps its character
//   pick_up_check {location}           picks up the check goods of a location
//   pick_up {item, count}              picks up an item by its full item id (count 1 when not given)
//   set_flag {flag}                    the game sets an event flag (the blocks of every flag the
//                                      scenario sets exist from the start)
//   set_level {level}                  the character levels up to `level`
//   warp_to_grace {grace}              the client's warp to a grace
//   menu_warp {grace}                  the game's own warp from its map menu
//   command {text}                     submits a console line through the session, under its lock,
//                                      as the overlay's command line does
//   set_runes {runes}                  the player's held runes
//   kill_player                        the player's hit points drop to 0
//   respawn                            a dead player's runes drop, a load screen, alive again
//   edit_config {url, slot, password, seed, sound_cue, probes, location_flags, ...}
//                                      edits "tyconfig.json" as the player would: each member
//                                      given replaces the file's (null removes it)
//   write_config {text}                the player saves "tyconfig.json" with the text `text`
//   hold_config_rewrite                the client's next rewrite of "tyconfig.json" stops after
//                                      its read of the file, before it replaces it
//   wait_config_rewrite_held {seconds} simulated frames until a rewrite is stopped there (status 3
//                                      when `seconds`, 120 when not given, pass first)
//   release_config_rewrite             the stopped rewrite goes on
//   wait_config_saved {seconds}        simulated frames until no rewrite of "tyconfig.json" the
//                                      client started is still to finish (status 3 if not in time)
//   stop_frames {after_log}            the game stops presenting frames (a hang, a loading screen):
//                                      the overlay's frames stop at once, the task's after the one
//                                      on which the client logs the text `after_log` (status 3 if
//                                      none does within 120 s); no frame runs after that (later
//                                      waits only wait)
//   start_frames                       the game presents frames again
//   sleep {ms}                         real time passes and the runner does nothing
//   wait_for_file {file, seconds}      simulated frames until DIR holds `file` (status 3 if not
//                                      in time)
//   wait_for_log_file {text, seconds}  simulated frames until the client's log file, as its
//                                      outputs wrote it (nothing is flushed for it), holds `text`
//                                      (status 3 if not in time)
//   quit                               the game quits now, after no further step and no frame
//   set_flag {flag, value}             the game sets (or, with value false, clears) an event flag,
//                                      as when the player opens a chest
//   kill_enemy {death_flag, award_flag, award}
//                                      an enemy dies: its death flag is set and, unless award is
//                                      false, its corpse award sets the award flag
//   add_flag_block {block}             the game loads an event-flag block it did not hold
//   place_check_goods {location}       the check goods of a location land in the inventory past
//                                      the add-item path (as a purchase made while no client ran)
//   put_file {file}                    copies a file (relative to the scenario) into DIR, beside
//                                      the client library
//   open_shop {first, last}            the player talks to a merchant whose buy menu shows the
//                                      ShopLineupParam rows first..=last (talk command 22)
//   talk {talk, command, args}         a talk script issues a command (args: integers, numbers with
//                                      a fraction as Float32, texts)
//   item_lots {table, rows}            the game's ItemLotParam_map ("map") or ItemLotParam_enemy
//                                      ("enemy") table: rows [{lot, flag, slots: [[id, category], ...]}]
//   pick_up_lot {table, lot}           the player takes a lot: every slot that holds an item pays
//   enemy_drop {lot, slots}            an enemy's lot drops the rolled slots
//   show_lot {table, lot}              prints a lot's slots and acquisition flag as they stand
//   set_flask_charges {count}          the healing flask holds `count` charges, the other none
//   reload_params {table}              the game reads a table ("map", "enemy", "goods", "shop") again
//   load_screen                        a load screen with the player alive: out of the world for a
//                                      few frames, every parameter table read again from its files
//   goods_row {row, icon}              an EquipParamGoods row with its iconId
//   shop_rows {rows}                   the ShopLineupParam table: [{row, equip, price, quantity, type}]
//   shop_menu {first, last}           prints what the buy menu shows for rows first..=last: ware,
//                                      name and caption (the game's lookup) and icon
//   replace_message_block {category}   another writer gives a message category a new block
//   buy_ware {row, count}              the player buys from a ShopLineupParam row (the runner's
//                                      merchant sells rows 100500 to 100502 when a scenario shops)
//   boss_healthbar {npc}               the boss health bar of npc param id `npc` (0: none) is shown
//   select_goods {word}                a shop cursor selects a goods item (CSMenuMan's word at 1640)
//   press {text, frames}               the player holds an action button ("roll", "r1", ...) for
//                                      the next `frames` frames (run by the following waits)
//   show_actions                       prints the frames a pressed action was performed on and the
//                                      player's disabled-action mask
//   field_area {flag}                  the area's fast-travel gate names event flag `flag`
//   travel_menu                        prints whether the travel menu opens now
//   reload_save {flags}                the save is loaded again: the listed flags read as saved (off)
//   move {region, map}                 the player walks into play region `region` on map "mAA_BB"
//   respec                             the respec request "!respec" makes
//   respec_close {attributes, pending_frames}
//                                      the player confirms the rebirth menu with these eight
//                                      attributes; the talk script's callback stays pending for
//                                      `pending_frames` frames (2 when not given)
//   set_region {region}                the player walks into another play region
//   fill_region {count, npc_param, speffects}
//                                      enemies (NpcParam row, the SpEffects they carry) appear in
//                                      the world-block sets around the player
//   add_partner {count}                co-op partners join (npc id 8000, in the summon set)
//   add_hostile_phantom {npc_param, chr_type, speffects}
//                                      an invading phantom joins the player set
//   show_enemies                       prints what the enemies carry and their max HP
//   reward_rows {npc, boss}            the game's rune rewards: NpcParam rows [[row, reward]] and
//                                      GameAreaParam rows [[row, first, second]]
//   show_rewards {npc, boss}           prints what those rows reward now (rows as in reward_rows)
//   map_block {block}                  the player stands in map block `block` (its u32 id): the
//                                      game's world geometry holds that block loaded, no other
//   show_geometry                      prints what was spawned into the world geometry
//   dress {weapons, protectors, accessories}
//                                      the loaded character's equipment and the host's equipment
//                                      commit; the parameter rows of the items the seed may equip:
//                                      weapons [[row, wepType]], protectors [[row, category]],
//                                      accessories [row]
//   show_equipment                     prints what each equipment slot holds
//   save_game                          the game saves now (with --game-save FILE it also saves
//                                      every few seconds of play and when the player leaves the world)
//   restart                            the game quits (saving) and the runner starts again on the
//                                      same folder, at the title menu, with the steps after this one
//   show_threads                       prints each thread of the process (the game's, or the client's:
//                                      started after the library was loaded) with its name, CPU
//                                      ticks and context switches, and the client's workers' counts
//   overflow_render_stack              the game's render thread runs out of stack: the process dies
//                                      (the runner fails with status 4 if it lives on)
//
// --game-save FILE keeps the game's save slots in FILE, as the game's own save file: a runner that
// starts finds them there, and one that is killed loses what came after the game's last save.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <algorithm>
#include <array>
#include <expected>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/host/sim/buy_menu.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/geometry.hpp"
#include <vector>

#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/lib.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/equipment.hpp"
#include "platform/host/sim/weapons.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/lots.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/saves.hpp"
#include "platform/host/sim/screen.hpp"
#include "platform/host/sim/shop.hpp"
#include "platform/host/sim/talk.hpp"
#include "platform/host/sim/threads.hpp"
#include "platform/os/files.hpp"
#include "platform/os/input.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_logic/progression/ability_lock.hpp"
#include "platform/os/message_box.hpp"
#include "platform/os/modules.hpp"
#include "platform/os/named_mutex.hpp"
#include "platform/os/thread.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "tessary_rs/connection/socket.hpp"
#include "shared/overlay.hpp"

namespace fs = std::filesystem;
namespace sim = platform::host::sim;

namespace {

struct Options {
    fs::path client_dir;
    sim::HostBuild build = sim::HostBuild::Ww2620;
    std::optional<std::string> product;
    std::optional<std::uint16_t> language;
    int frames = 600;
    std::optional<fs::path> scenario;
    bool cstask = true;
    bool hold_install_mutex = false;
    float display_width = 2560;
    float display_height = 1440;
    std::vector<std::string> extra_modules;  // further modules the game process has loaded
    std::vector<std::string> libraries;      // file names of libraries loaded beside the game
    std::vector<fs::path> preloads;          // optional libraries the mod loader loads before the client
    std::optional<fs::path> appdata;         // the roaming application-data folder (APPDATA)
    std::optional<fs::path> game_save;       // the game's save file (its save slots)
    std::size_t skip_steps = 0;              // steps a restarted runner already ran
    bool lock_files_full = false;            // the disk under the named mutexes' lock files is full
};

// The game's process ends: the mod loader detaches the library (the client's last writes and
// lines go out) and the process exits without running anything else, its threads still parked.
[[noreturn]] void end_game_process(int status) {
    DllMain(nullptr, kestrune_tessary::kProcessDetach, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The process's modules as the game would list them: the game executable, then the client library
// in the folder the runner was given.
class RunnerModules final : public platform::os::ModuleSystem {
public:
    explicit RunnerModules(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    std::expected<std::size_t, platform::os::SystemError> enumerate(
        std::span<platform::os::ModuleHandle> room) override {
        for (std::size_t i = 0; i < paths_.size() && i < room.size(); ++i) room[i] = {0x10000 * (i + 1)};
        return paths_.size();
    }
    std::expected<platform::os::FileNameRead, platform::os::SystemError> file_name(
        platform::os::ModuleHandle module, std::span<char16_t> buffer) override {
        std::size_t i = module.value / 0x10000 - 1;
        if (i >= paths_.size()) return std::unexpected(platform::os::SystemError{126, "module not found"});
        std::u16string p = platform::os::to_utf16(paths_[i]);
        std::size_t n = std::min(p.size(), buffer.size());
        std::copy_n(p.begin(), n, buffer.begin());
        return platform::os::FileNameRead{n, p.size() >= buffer.size()};
    }
    std::expected<platform::os::ModuleHandle, platform::os::SystemError> own_module() override {
        return platform::os::ModuleHandle{0x20000};
    }

private:
    std::vector<std::string> paths_;
};

// Echoes the info lines the client appends to its log file (warn and error lines reach the
// terminal through the client's own terminal output already).
class LogEcho {
public:
    // Starts after what earlier launches left in `file`.
    explicit LogEcho(const fs::path& file) {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        offset_ = ec ? 0 : size;
    }

    void poll() {
        shared::logging::flush_file_outputs();
        auto path = shared::log_file_path();
        if (!path) return;
        std::ifstream in(*path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto end = chunk.rfind('\n');
        if (end == std::string::npos) return;
        offset_ += end + 1;
        seen_.append(chunk, 0, end + 1);
        std::istringstream lines(chunk.substr(0, end + 1));
        for (std::string line; std::getline(lines, line);) {
            // "HH:MM:SS [LEVEL] ..." starts a record; other lines continue the one before.
            if (line.size() > 10 && line[2] == ':' && line[5] == ':' && line[8] == ' ' && line[9] == '[') {
                info_ = line.compare(9, 6, "[INFO]") == 0;
            }
            if (info_) std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    // How often `needle` occurs in what this launch wrote to the log, as far as read.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (auto pos = seen_.find(needle); pos != std::string::npos; pos = seen_.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::size_t offset_ = 0;
    bool info_ = false;
    std::string seen_;
};

std::optional<sim::HostBuild> parse_build(std::string_view text) {
    for (auto b : sim::kAllBuilds)
        if (sim::build_name(b) == text) return b;
    return std::nullopt;
}

int usage() {
    std::fputs("usage: ks-runner --client-dir DIR [--build 2.6.2.0] [--frames N] [--scenario FILE] "
               "[--no-cstask] [--hold-install-mutex] [--product NAME] [--language N] [--display WxH]\n"
               "                 [--module PATH]... [--library NAME]... [--preload PATH]... [--appdata DIR]\n"
               "                 [--game-save FILE] [--long-frames] [--lock-files-full]\n",
               stderr);
    return 2;
}

// The game's item names (message category 10) and goods captions (24): a vanilla table with the
// ids every build has.
std::vector<sim::MessageText> vanilla_messages(std::string_view prefix) {
    std::vector<sim::MessageText> out;
    auto text = [&](std::uint32_t id) {
        return platform::os::to_utf16(fmt::format("{} {}", prefix, id));
    };
    for (std::uint32_t id = 100; id < 200; ++id) out.push_back({id, text(id)});
    out.push_back({8000, text(8000)});
    out.push_back({10100, text(10100)});
    return out;
}

std::string from_units(const std::optional<std::u16string>& units) {
    if (!units) return "(no text)";
    std::string out;
    for (char16_t u : *units) out += u < 0x80 ? static_cast<char>(u) : '?';
    return fmt::format("\"{}\"", out);
}

// The simulated world: the characters of the save slots, which enter and leave, their event
// flags (the blocks `flag_blocks` lists are loaded; any other is not), the game's parameter tables
// with the goods rows of the location checks the scenario picks up, and the game's message tables.
class World {
public:
    World(sim::SimHost& host, const std::vector<std::uint32_t>& extra_flags, bool merchant = false)
        : host_(host), sim_(host), params_(host), game_man_(host), messages_(host),
          flags_(host, flag_blocks(extra_flags)), saves_(sim_, game_man_, &flags_) {
        load_regulation();
        if (merchant) load_merchant();
        messages_.load(10, vanilla_messages("Goods"));
        messages_.load(24, vanilla_messages("About goods"));
        messages_.load(20, vanilla_messages("Info goods"));
        // Every slot holds a character an hour into its play time when the runner starts.
        for (std::uint32_t slot = 0; slot < 10; ++slot) {
            sim::SimSaves::SavedCharacter character;
            character.play_time_ms = 3'600'000;
            saves_.put(slot, std::move(character));
        }
    }
    // The blocks the game has loaded at start (82 holds the map view-unlock flags every save
    // has), and those of the flags the scenario sets.
    static std::vector<sim::FlagBlock> flag_blocks(const std::vector<std::uint32_t>& flags) {
        std::vector<sim::FlagBlock> blocks{{0}, {1}, {3}, {7}, {75}, {82}, {20010}, {2050480}};
        for (auto f : flags) {
            const std::uint32_t block = f / 1000;
            if (std::none_of(blocks.begin(), blocks.end(), [&](const sim::FlagBlock& b) { return b.id == block; })) {
                blocks.push_back({block});
            }
        }
        return blocks;
    }
    std::uint64_t pick_up(std::uint32_t id, std::uint32_t count) { return sim_.pick_up(id, count); }
    void set_level(std::uint32_t level) { sim_.set_level(level); }
    void enter(std::uint32_t slot) { saves_.enter(slot); }
    void leave() { saves_.leave(); }
    // One frame of the game: the host's tasks, then the world (a warp lands after a few frames).
    void advance_frame() { sim_.advance_frames(1); }

    // Picks up the synthetic check goods that stand for `location` (a goods row from 3780001 up
    // carrying the location id), as the game's world pickup would; returns the full item id.
    std::uint32_t pick_up_check(std::int64_t location) {
        const std::uint32_t id = check_goods(location);
        sim_.pick_up(id);
        return id;
    }
    // The goods row that stands for `location` (the runner makes those the scenario names before
    // the game starts), as a full item id.
    std::uint32_t check_goods(std::int64_t location) {
        auto [it, added] = check_rows_.try_emplace(location, 3780001u + static_cast<std::uint32_t>(check_rows_.size()));
        if (added) {
            std::vector<sim::ParamRow> rows;
            for (const auto& [loc, row] : check_rows_) {
                sim::GoodsRow goods;
                goods.location_id = static_cast<std::uint64_t>(loc);
                rows.push_back(goods.row(row));
            }
            for (const auto& [row, icon] : goods_icons_) {
                sim::GoodsRow goods;
                goods.icon_id = icon;
                rows.push_back(goods.row(row));
            }
            params_.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows)));
        }
        return 0x40000000u | it->second;
    }
    // What the game shows for a goods item: its name and caption through the game's own lookup.
    std::pair<std::string, std::string> goods_texts(std::uint32_t full_id) const {
        const std::uint32_t row = full_id & 0x0FFFFFFFu;
        return {from_units(messages_.lookup(10, row)), from_units(messages_.lookup(24, row))};
    }
    // The game's own warp from its map menu to the grace with map entity id `grace`.
    void menu_warp(std::uint32_t grace) { sim_.warp(grace - 1000); }
    void kill_player() { sim_.kill_player(); }
    void respawn() { sim_.respawn(); }
    bool respawning() const { return sim_.respawning(); }
    void set_runes(std::uint32_t runes) { sim_.set_runes(runes); }
    std::uint32_t runes() const { return sim_.runes(); }
    std::int32_t hp() const { return sim_.hp(); }
    std::vector<std::uint32_t> warps() const { return sim_.warps(); }
    sim::InventoryView inventory() const { return sim_.inventory(); }
    sim::EventFlagMan& flags() { return flags_; }
    // The check goods of `location` put straight into the inventory, past the add-item path.
    std::uint32_t place_check_goods(std::int64_t location) {
        const std::uint32_t id = check_goods(location);
        sim_.place_item(id, 1);
        return id;
    }
    bool loaded() const { return sim_.player_game_data() != 0; }
    sim::SimSaves& saves() { return saves_; }
    void move_to(std::uint32_t region, std::uint8_t area, std::uint8_t block) { sim_.move_to(region, area, block); }
    sim::SimTalk& talk() { return talk_; }

    // The item-lot and shop tables and the boss and menu records (the lot actions).
    sim::SimWorld& sim() { return sim_; }
    sim::ParamRepository& params() { return params_; }
    sim::SimShop& shop() { return shop_; }
    sim::MessageRepository& messages() { return messages_; }
    // An EquipParamGoods row beside the check goods, with its icon.
    void put_goods_row(std::uint32_t row, std::uint16_t icon) {
        goods_icons_[row] = icon;
        reload_goods();
    }
    // A tear's EquipParamGoods row (goods type 10).
    void put_tear_row(std::uint32_t row) {
        tear_rows_.insert(row);
        reload_goods();
    }
    void reload_goods() {
        std::vector<sim::ParamRow> rows;
        for (const std::uint32_t r : tear_rows_) {
            sim::GoodsRow tear;
            tear.goods_type = 10;
            rows.push_back(tear.row(r));
        }
        for (const auto& [loc, r] : check_rows_) {
            sim::GoodsRow goods;
            goods.location_id = static_cast<std::uint64_t>(loc);
            rows.push_back(goods.row(r));
        }
        for (const auto& [r, i] : goods_icons_) {
            sim::GoodsRow goods;
            goods.icon_id = i;
            rows.push_back(goods.row(r));
        }
        params_.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows)));
    }

    // --- enemies around the player ---------------------------------------------------------------
    void set_region(std::uint32_t region) { sim_.set_play_region(region); }
    void fill_region(std::uint32_t count, std::int32_t npc_param, const std::vector<std::uint32_t>& speffects) {
        auto added = chars_.fill(count, npc_param, speffects, static_cast<unsigned>(enemies_.size()));
        enemies_.insert(enemies_.end(), added.begin(), added.end());
    }
    void add_partners(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) chars_.add(sim::ChrSetKind::Summon, 0, {.npc_id = 8000, .team = 1});
    }
    void add_hostile_phantom(std::int32_t npc_param, std::uint32_t chr_type, const std::vector<std::uint32_t>& speffects) {
        enemies_.push_back(chars_.add(sim::ChrSetKind::Player, 0,
                                      {.npc_param_id = npc_param, .chr_type = chr_type, .team = 2, .speffects = speffects}));
    }
    // The probes' actions: an enemy that comes and goes, hits the player, loses HP; the flask's
    // tears; the pause menu.
    std::size_t spawn_enemy(std::int32_t npc_param, std::uint32_t npc_id, const std::vector<std::uint32_t>& speffects) {
        enemies_.push_back(chars_.add(sim::ChrSetKind::WorldBlock, static_cast<unsigned>(enemies_.size()),
                                      {.npc_param_id = npc_param, .npc_id = npc_id, .chr_type = 5, .speffects = speffects}));
        return enemies_.size() - 1;
    }
    bool unload_enemy(std::size_t index) {
        if (index >= enemies_.size() || enemies_[index] == 0) return false;
        chars_.remove(enemies_[index]);
        enemies_[index] = 0;
        return true;
    }
    bool enemy_hits_player(std::size_t index) {
        if (index >= enemies_.size() || enemies_[index] == 0) return false;
        chars_.hit_player(enemies_[index]);
        return true;
    }
    bool set_enemy_hp(std::size_t index, std::int32_t hp) {
        if (index >= enemies_.size() || enemies_[index] == 0) return false;
        chars_.set_hp(enemies_[index], hp);
        return true;
    }
    void show_enemies() const {
        for (std::size_t i = 0; i < enemies_.size(); ++i) {
            if (enemies_[i] == 0) continue;
            fmt::print("runner: enemy {} carries [{}], max HP {}\n", i, fmt::join(chars_.speffects(enemies_[i]), ", "),
                       chars_.max_hp(enemies_[i]));
        }
    }

private:
    // The game reads its whole regulation before the title menu, so every parameter table the
    // client touches is resident from the start (the item-lot tables come with the scenario's
    // lots). The tables start without rows; scenario steps load the rows they play with.
    void load_regulation() {
        auto empty = [](std::string name, std::uint32_t row_size) {
            return sim::ParamTable{std::move(name), row_size, sim::DescriptorLayout::Wide24At40, {}};
        };
        params_.load(sim::holder::EquipParamWeapon, sim::weapon_table({}));
        params_.load(sim::holder::EquipParamProtector, sim::protector_table({}));
        params_.load(sim::holder::EquipParamAccessory, sim::accessory_table({}));
        params_.load(sim::holder::EquipParamGoods, sim::goods_table({}));
        params_.load(sim::holder::ReinforceParamWeapon, sim::reinforce_table({}));
        params_.load(sim::holder::NpcParam, sim::npc_table({}));
        params_.load(sim::holder::Magic, empty("MAGIC_PARAM_ST", 0x40));
        params_.load(sim::holder::SpEffectParam, empty("SP_EFFECT_PARAM_ST", 0x3C0));
        params_.load(sim::holder::EquipMtrlSetParam, empty("EQUIP_MTRL_SET_PARAM_ST", 0x5C));
        params_.load(sim::holder::ShopLineupParam, sim::shop_lineup_table({}));
        params_.load(sim::holder::GameAreaParam, sim::game_area_table({}));
        params_.load(sim::holder::BonfireWarpParam, sim::bonfire_warp_table({}));
        params_.load(sim::holder::GameSystemCommonParam, empty("GAME_SYSTEM_COMMON_PARAM_ST", 0x200));
        params_.load(sim::holder::EquipParamGem, empty("EQUIP_PARAM_GEM_ST", 0x60));
    }

    // The merchant's rows: the probe row the shop passes look for, a whetstone, a flask of
    // oil without limit and a limited ember coin.
    void load_merchant() {
        std::vector<sim::ParamRow> rows;
        rows.push_back(sim::ShopLineupRow{}.row(100053));
        auto ware = [&](std::uint32_t id, std::int32_t goods, std::int32_t price, std::int16_t quantity) {
            sim::ShopLineupRow r;
            r.equip_id = goods;
            r.equip_type = 3;
            r.value = price;
            r.sell_quantity = quantity;
            rows.push_back(r.row(id));
        };
        ware(100500, 8000, 200, -1);
        ware(100501, 100, 50, -1);
        ware(100502, 101, 1000, 3);
        params_.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
    }

    sim::SimHost& host_;
    sim::SimWorld sim_;
    sim::ParamRepository params_;
    sim::SimGameMan game_man_;
    sim::MessageRepository messages_;
    sim::EventFlagMan flags_;  // the character's flags; the save slots keep them
    sim::SimSaves saves_;
    sim::SimScreen screen_{sim_.host()};
    sim::SimSessionManager session_{sim_.host()};
    sim::SimTalk talk_{sim_};
    std::map<std::int64_t, std::uint32_t> check_rows_;
    std::map<std::uint32_t, std::uint16_t> goods_icons_;
    std::set<std::uint32_t> tear_rows_;
    sim::SimShop shop_{sim_, params_, flags_};
    sim::SimCharacters chars_{sim_};
    std::vector<std::uintptr_t> enemies_;
};

struct Step {
    std::string action;
    int frames = 0;
    std::int64_t location = 0;
    std::uint32_t grace = 0;
    std::uint32_t slot = 0;
    std::uint32_t runes = 0;
    std::uint32_t item = 0;   // pick_up
    std::uint32_t count = 1;  // pick_up, buy_ware
    std::uint32_t level = 0;  // set_level
    boost::json::object edits;  // edit_config: the members to put into the file
    std::string window;  // click
    std::string text;    // click, type
    std::string key;     // key
    std::string file;    // screenshot, put_file
    std::uint32_t flag = 0;  // set_flag; kill_enemy: the death flag
    std::uint32_t award_flag = 0;
    bool value = true;   // set_flag: the value; kill_enemy: whether the award is paid
    std::uint32_t block = 0;
    std::int32_t first = 0, last = 0;      // open_shop
    std::uint32_t talk = 1000;             // talk, open_shop
    std::int32_t command = 0;              // talk
    std::vector<sim::SimTalk::Arg> talk_args;  // talk
    boost::json::object raw;  // the step as written (the lot and shop actions read it)
    std::vector<std::int64_t> args;  // standin: the control's integer arguments
    std::uint32_t region = 0;            // move, set_region
    std::uint8_t map_area = 0;           // move: the map mAA_BB
    std::uint8_t map_block = 0;
    std::array<std::int32_t, 8> attributes{};  // respec_close
    int pending_frames = 2;                    // respec_close
    std::int32_t npc_param = 0;           // fill_region, add_hostile_phantom
    std::uint32_t chr_type = 0;           // add_hostile_phantom
    std::vector<std::uint32_t> speffects;  // fill_region, add_hostile_phantom
};

bool is_shop_step(const Step& step) { return step.action == "open_shop" || step.action == "buy_ware"; }

// The members of the shop and talk steps.
std::expected<void, std::string> read_shop_fields(const boost::json::object& item, Step& step) {
    auto i64_of = [&](const char* key) -> std::optional<std::int64_t> {
        auto* v = item.if_contains(key);
        return v && v->is_int64() ? std::optional(v->as_int64()) : std::nullopt;
    };
    auto in_range = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
    if (auto v = i64_of("talk")) {
        if (!in_range(*v, 0, 0xFFFFFFFF)) return std::unexpected("a talk id is 0 to 4294967295");
        step.talk = static_cast<std::uint32_t>(*v);
    }
    for (auto [key, field] : {std::pair{"first", &step.first}, std::pair{"last", &step.last}, std::pair{"command", &step.command}}) {
        if (auto v = i64_of(key)) {
            if (!in_range(*v, INT32_MIN, INT32_MAX)) return std::unexpected(fmt::format("{} is a signed 32-bit number", key));
            *field = static_cast<std::int32_t>(*v);
        }
    }
    if (auto* args = item.if_contains("args"); step.action == "talk" && args && args->is_array()) {
        for (const auto& a : args->as_array()) {
            if (a.is_int64() && in_range(a.as_int64(), INT32_MIN, INT32_MAX)) {
                step.talk_args.emplace_back(static_cast<std::int32_t>(a.as_int64()));
            } else if (a.is_double()) {
                step.talk_args.emplace_back(static_cast<float>(a.as_double()));
            } else if (a.is_string()) {
                step.talk_args.emplace_back(std::string(a.as_string()));
            } else {
                return std::unexpected("a talk argument is a 32-bit integer, a number or a text");
            }
        }
    }
    return {};
}

// "mAA_BB" -> (AA, BB).
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_map(std::string_view text) {
    unsigned area = 0, block = 0;
    if (text.size() != 6 || text[0] != 'm' || text[3] != '_') return std::nullopt;
    if (std::sscanf(std::string(text).c_str(), "m%2u_%2u", &area, &block) != 2) return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(area), static_cast<std::uint8_t>(block)};
}

// The region and respec steps of a scenario.
std::expected<void, std::string> read_region_step(const boost::json::object& item, Step& step) {
    if (step.action == "move") {
        auto* region = item.if_contains("region");
        auto* map = item.if_contains("map");
        if (region == nullptr || !region->is_int64() || region->as_int64() < 0 || region->as_int64() > 0xFFFFFFFF) {
            return std::unexpected("move needs a play region 0 to 4294967295");
        }
        const auto parsed = map && map->is_string() ? parse_map(map->as_string()) : std::nullopt;
        if (!parsed) return std::unexpected("move needs a map \"mAA_BB\"");
        step.region = static_cast<std::uint32_t>(region->as_int64());
        step.map_area = parsed->first;
        step.map_block = parsed->second;
    } else if (step.action == "respec_close") {
        auto* attributes = item.if_contains("attributes");
        if (attributes == nullptr || !attributes->is_array() || attributes->as_array().size() != 8) {
            return std::unexpected("respec_close needs eight attributes");
        }
        for (std::size_t i = 0; i < 8; ++i) {
            const auto& a = attributes->as_array()[i];
            if (!a.is_int64()) return std::unexpected("respec_close needs eight integer attributes");
            step.attributes[i] = static_cast<std::int32_t>(a.as_int64());
        }
        if (auto* pending = item.if_contains("pending_frames"); pending && pending->is_int64()) {
            step.pending_frames = static_cast<int>(pending->as_int64());
        }
    }
    return {};
}

// The talk steps; false for any other action.
// The game puts the flask charges back (as a save reload would): healing to `count`, the other
// flask to 0.
void set_flask_charges_step(World& world, const Step& step) {
    const auto healing = static_cast<std::uint8_t>(std::min<std::uint32_t>(step.count, 255));
    world.sim().set_flask_charges(healing, 0);
    fmt::print("runner: the character's flask charges read {} + 0\n", healing);
}

bool run_shop_step(World& world, const Step& step) {
    if (step.action == "open_shop") {
        const bool handled = world.talk().open_shop(step.first, step.last, step.talk);
        fmt::print("runner: talk {} opened the buy menu over rows {}..={} (host handled: {})\n", step.talk, step.first,
                   step.last, handled);
    } else if (step.action == "talk") {
        const bool handled = world.talk().command(step.talk, step.command, step.talk_args);
        fmt::print("runner: talk {} issued command {} with {} argument(s) (host handled: {})\n", step.talk, step.command,
                   step.talk_args.size(), handled);
    } else {
        return false;
    }
    return true;
}

// Plays a region or respec step; false when the step is not one of them.
bool play_region_step(World& world, const Step& step) {
    if (step.action == "move") {
        world.move_to(step.region, step.map_area, step.map_block);
        fmt::print("runner: the player walked into play region {} on map m{:02}_{:02}\n", step.region, step.map_area,
                   step.map_block);
    } else if (step.action == "respec") {
        kestrune_tessary::respec::RespecRequested.store(true, std::memory_order_release);
        fmt::print("runner: respec requested\n");
    } else if (step.action == "respec_close") {
        world.talk().close_rebirth_menu(step.attributes, step.pending_frames);
        fmt::print("runner: the rebirth menu closed with attributes [{}]\n", fmt::join(step.attributes, ", "));
    } else {
        return false;
    }
    return true;
}

// The world-geometry steps (fog walls); false for any other action. The geometry manager appears
// with the first of them.
bool play_geometry_step(World& world, std::optional<sim::SimGeometry>& geometry, const Step& step) {
    if (step.action != "map_block" && step.action != "show_geometry") return false;
    if (!geometry) geometry.emplace(world.sim());
    if (step.action == "map_block") {
        geometry->place_player(step.block);
        fmt::print("runner: the player stands in map block {} ({:#010x})\n", step.block, step.block);
        return true;
    }
    for (const auto& s : geometry->spawns()) {
        fmt::print("runner: spawned {} in block {} at ({}) state {}\n", s.asset, s.block, fmt::join(s.transform, ", "),
                   s.instance ? std::to_string(sim::SimGeometry::state_byte(s.instance)) : std::string("none"));
    }
    fmt::print("runner: {} geometry spawn(s)\n", geometry->spawns().size());
    return true;
}

// The client's rewrite of "tyconfig.json" that a scenario stops between its read of the file and
// its replace, so that the player's edit lands exactly there. It lives for the process: the
// rewrite waits on it from the client's own thread.
struct RewriteHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;     // the next rewrite stops
    bool held = false;      // a rewrite is stopped
    bool released = false;  // the stopped one may go on

    static RewriteHold& instance() {
        static auto* hold = new RewriteHold();
        return *hold;
    }
    static void pause() {
        auto& h = instance();
        std::unique_lock lock(h.mutex);
        if (!h.armed) return;
        h.armed = false;
        h.held = true;
        h.changed.wait(lock, [&] { return h.released; });
        h.held = false;
        h.released = false;
    }
    bool is_held() {
        std::lock_guard lock(mutex);
        return held;
    }
};

// The player saves "tyconfig.json" from a text editor: a temporary file with the file's mode,
// renamed over it.
bool save_config_text(const fs::path& dir, std::string_view text) {
    const fs::path path = dir / "tyconfig.json";
    const fs::path temporary = dir / "tyconfig.json.edit";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    if (const auto status = fs::status(path, ec); !ec && fs::exists(status)) {
        fs::permissions(temporary, status.permissions(), ec);
    }
    fs::rename(temporary, path, ec);
    return !ec;
}

// The player edits "tyconfig.json" in a text editor: the members given replace the file's, a
// null removes one, the others stay as they were. The file is replaced whole, as editors save.
bool edit_config(const fs::path& dir, const boost::json::object& edits) {
    const fs::path path = dir / "tyconfig.json";
    boost::json::object file;
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        boost::system::error_code ec;
        auto value = boost::json::parse(text.str(), ec);
        if (!ec && value.is_object()) file = std::move(value.as_object());
    }
    for (const auto& member : edits) {
        if (member.value().is_null()) {
            file.erase(member.key());
        } else {
            file[member.key()] = member.value();
        }
    }
    return save_config_text(dir, boost::json::serialize(file) + "\n");
}

// The keys a scenario can press, by name.
std::optional<int> key_code(std::string_view name) {
    namespace keys = platform::gfx::keys;
    if (name == "Enter") return keys::kEnter;
    if (name == "Escape") return keys::kEscape;
    if (name == "Insert") return keys::kInsert;
    if (name == "F5") return keys::kF5;
    if (name == "F6") return keys::kF6;
    if (name == "F7") return keys::function_key(7);
    if (name == "F8") return keys::function_key(8);
    if (name == "F9") return keys::function_key(9);
    if (name == "F11") return keys::function_key(11);
    if (name == "Tab") return keys::kTab;
    if (name == "Up") return keys::kUp;
    if (name == "Down") return keys::kDown;
    return std::nullopt;
}

std::expected<std::vector<Step>, std::string> load_scenario(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read scenario {}", path.string()));
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto value = boost::json::parse(text.str(), ec);
    if (ec || !value.is_array()) return std::unexpected(fmt::format("scenario {} is not a JSON array", path.string()));
    std::vector<Step> steps;
    for (const auto& item : value.as_array()) {
        if (!item.is_object() || !item.as_object().contains("do") || !item.at("do").is_string()) {
            return std::unexpected("every scenario step is an object with a \"do\" text");
        }
        Step step{std::string(item.at("do").as_string())};
        if (auto* frames = item.as_object().if_contains("frames"); frames && frames->is_int64()) {
            step.frames = static_cast<int>(frames->as_int64());
        }
        if (auto* location = item.as_object().if_contains("location"); location && location->is_int64()) {
            step.location = location->as_int64();
        }
        if (auto* grace = item.as_object().if_contains("grace"); grace && grace->is_int64()) {
            step.grace = static_cast<std::uint32_t>(grace->as_int64());
        }
        if (auto* slot = item.as_object().if_contains("slot"); slot && slot->is_int64()) {
            if (slot->as_int64() < 0 || slot->as_int64() > 9) return std::unexpected("a save slot is 0 to 9");
            step.slot = static_cast<std::uint32_t>(slot->as_int64());
        }
        if (auto* runes = item.as_object().if_contains("runes"); runes && runes->is_int64()) {
            if (runes->as_int64() < 0 || runes->as_int64() > 0xFFFFFFFF) return std::unexpected("runes are 0 to 4294967295");
            step.runes = static_cast<std::uint32_t>(runes->as_int64());
        }
        auto u32_of = [&](const char* key) -> std::optional<std::uint32_t> {
            auto* v = item.as_object().if_contains(key);
            if (v == nullptr || !v->is_int64() || v->as_int64() < 0 || v->as_int64() > 0xFFFFFFFF) return std::nullopt;
            return static_cast<std::uint32_t>(v->as_int64());
        };
        if (auto v = u32_of("item")) step.item = *v;
        if (auto v = u32_of("count")) step.count = *v;
        if (auto v = u32_of("flag")) step.flag = *v;
        if (auto v = u32_of("level")) step.level = *v;
        if (auto v = u32_of("region")) step.region = *v;
        if (auto v = u32_of("npc_param")) step.npc_param = static_cast<std::int32_t>(*v);
        if (auto v = u32_of("chr_type")) step.chr_type = *v;
        if (auto* ids = item.as_object().if_contains("speffects"); ids && ids->is_array()) {
            for (const auto& id : ids->as_array()) {
                if (id.is_int64() && id.as_int64() >= 0 && id.as_int64() <= 0xFFFFFFFF) {
                    step.speffects.push_back(static_cast<std::uint32_t>(id.as_int64()));
                }
            }
        }
        auto u32_or_zero = [&](const char* key) -> std::uint32_t {
            auto* v = item.as_object().if_contains(key);
            if (v && v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 0xFFFFFFFF) {
                return static_cast<std::uint32_t>(v->as_int64());
            }
            return 0;
        };
        step.flag = u32_or_zero(step.action == "kill_enemy" ? "death_flag" : "flag");
        step.award_flag = u32_or_zero("award_flag");
        step.block = u32_or_zero("block");
        for (const char* key : {"value", "award"}) {
            if (auto* v = item.as_object().if_contains(key); v && v->is_bool()) step.value = v->as_bool();
        }
        if (step.action == "put_file") {
            auto* v = item.as_object().if_contains("file");
            if (v && v->is_string()) step.file = (path.parent_path() / std::string(v->as_string())).string();
        }
        if (step.action == "edit_config") {
            for (const auto& member : item.as_object()) {
                if (member.key() != "do") step.edits[member.key()] = member.value();
            }
        }
        auto text_of = [&](const char* key) {
            auto* v = item.as_object().if_contains(key);
            return v && v->is_string() ? std::string(v->as_string()) : std::string();
        };
        step.window = text_of("window");
        step.text = text_of("text");
        step.key = text_of("key");
        if (step.action != "put_file") step.file = text_of("file");
        if (auto shop = read_shop_fields(item.as_object(), step); !shop) return std::unexpected(shop.error());
        step.raw = item.as_object();
        if (auto* args = item.as_object().if_contains("args"); step.action == "standin" && args && args->is_array()) {
            for (const auto& a : args->as_array()) {
                if (!a.is_int64()) return std::unexpected("standin arguments are integers");
                step.args.push_back(a.as_int64());
            }
        }
        if (auto read = read_region_step(item.as_object(), step); !read) return std::unexpected(read.error());
        steps.push_back(step);
    }
    return steps;
}

std::uint32_t raw_u32(const boost::json::object& raw, const char* key) {
    auto* v = raw.if_contains(key);
    if (v == nullptr || !v->is_int64() || v->as_int64() < 0 || v->as_int64() > 0xFFFFFFFF) return 0;
    return static_cast<std::uint32_t>(v->as_int64());
}
std::int32_t raw_i32(const boost::json::object& raw, const char* key, std::int32_t otherwise) {
    auto* v = raw.if_contains(key);
    if (v == nullptr || !v->is_int64()) return otherwise;
    return static_cast<std::int32_t>(v->as_int64());
}

std::optional<std::uint32_t> param_holder(const boost::json::object& raw) {
    auto* v = raw.if_contains("table");
    const std::string_view name = v && v->is_string() ? std::string_view(v->as_string()) : std::string_view("map");
    if (name == "map") return sim::holder::ItemLotParam_map;
    if (name == "enemy") return sim::holder::ItemLotParam_enemy;
    if (name == "goods") return sim::holder::EquipParamGoods;
    if (name == "shop") return sim::holder::ShopLineupParam;
    return std::nullopt;
}

// The merchant-shelf actions: what the buy menu shows, and another writer replacing a message
// block; false when `step` is neither.
bool run_shelf_step(World& world, const Step& step) {
    const auto& raw = step.raw;
    if (step.action == "shop_menu") {
        const std::uint32_t first = raw_u32(raw, "first");
        const std::uint32_t last = raw_u32(raw, "last");
        for (const auto& line : sim::read_buy_menu(world.params(), world.messages(), first, last)) {
            std::string caption = line.caption ? from_units(line.caption) : std::string("<none>");
            for (auto& c : caption) {
                if (c == '\n') c = '|';
            }
            fmt::print("runner: menu row {}: ware {:#x} \"{}\" [{}] icon {}\n", line.row, line.ware.value_or(0),
                       line.name ? from_units(line.name) : std::string("<none>"), caption, line.icon);
        }
        return true;
    }
    if (step.action == "replace_message_block") {
        const std::uint32_t category = raw_u32(raw, "category");
        world.messages().load(category, vanilla_messages(fmt::format("Category {}", category)));
        fmt::print("runner: the game replaced message category {} with a block of its own\n", category);
        return true;
    }
    return false;
}

// The probes' actions; false when `step` is none of them.
bool run_probe_step(World& world, const Step& step) {
    const auto& raw = step.raw;
    const auto index = static_cast<std::size_t>(raw_u32(raw, "enemy"));
    if (step.action == "spawn_enemy") {
        const auto at = world.spawn_enemy(step.npc_param, raw_u32(raw, "npc_id"), step.speffects);
        fmt::print("runner: enemy {} (NpcParam {}) spawns\n", at, step.npc_param);
    } else if (step.action == "unload_enemy") {
        fmt::print("runner: enemy {} {}\n", index, world.unload_enemy(index) ? "unloads" : "is not there");
    } else if (step.action == "enemy_hits_player") {
        fmt::print("runner: enemy {} {}\n", index, world.enemy_hits_player(index) ? "hits the player" : "is not there");
    } else if (step.action == "set_hp") {
        const std::int32_t hp = raw_i32(raw, "hp", 0);
        if (raw.contains("enemy")) {
            fmt::print("runner: enemy {} {}\n", index,
                       world.set_enemy_hp(index, hp) ? fmt::format("has {} HP", hp) : std::string("is not there"));
        } else {
            world.sim().set_hp(hp);
            fmt::print("runner: the player has {} HP\n", hp);
        }
    } else if (step.action == "hold_tear") {
        world.put_tear_row(step.item & 0x0FFFFFFFu);
        world.sim().place_goods_list_item(raw_u32(raw, "handle"), step.item);
        fmt::print("runner: the player holds tear {:#x}\n", step.item);
    } else if (step.action == "mix_tears") {
        world.sim().set_tear_slots(raw_u32(raw, "a"), raw_u32(raw, "b"));
        fmt::print("runner: the flask's tears are now {:#x} and {:#x}\n", raw_u32(raw, "a"), raw_u32(raw, "b"));
    } else if (step.action == "unmix_tears") {
        world.sim().set_tear_slots(0, 0);
        fmt::print("runner: the flask's tears are unmixed\n");
    } else if (step.action == "pause_menu") {
        world.sim().set_pause_menu(step.value);
        fmt::print("runner: the pause menu {}\n", step.value ? "opens" : "closes");
    } else {
        return false;
    }
    return true;
}

// The item-lot, shop, boss and menu actions; false when `step` is none of them.
// The character's equipment: built by "dress" for the loaded character, read by "show_equipment".
bool run_equipment_step(World& world, std::optional<sim::SimEquipment>& equipment, const Step& step) {
    if (step.action == "dress") {
        const auto pairs = [&](const char* key) {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
            if (auto* v = step.raw.if_contains(key); v && v->is_array()) {
                for (const auto& e : v->as_array()) {
                    if (e.is_array() && e.as_array().size() == 2 && e.as_array()[0].is_int64() && e.as_array()[1].is_int64()) {
                        out.emplace_back(static_cast<std::uint32_t>(e.as_array()[0].as_int64()),
                                         static_cast<std::uint32_t>(e.as_array()[1].as_int64()));
                    }
                }
            }
            return out;
        };
        std::vector<sim::ParamRow> weapons{sim::weapon_type_row(sim::equip::kUnarmedRow, 33)};
        for (auto [row, type] : pairs("weapons")) weapons.push_back(sim::weapon_type_row(row, static_cast<std::uint16_t>(type)));
        std::vector<sim::ParamRow> protectors;
        for (auto [row, category] : pairs("protectors")) protectors.push_back(sim::protector_row(row, static_cast<std::uint8_t>(category)));
        std::vector<sim::ParamRow> accessories;
        if (auto* v = step.raw.if_contains("accessories"); v && v->is_array()) {
            for (const auto& e : v->as_array()) {
                if (e.is_int64()) accessories.push_back(sim::accessory_row(static_cast<std::uint32_t>(e.as_int64())));
            }
        }
        world.params().load(sim::holder::EquipParamWeapon, sim::weapon_table(std::move(weapons)));
        world.params().load(sim::holder::EquipParamProtector, sim::protector_table(std::move(protectors)));
        world.params().load(sim::holder::EquipParamAccessory, sim::accessory_table(std::move(accessories)));
        equipment.reset();
        equipment.emplace(world.sim());
        fmt::print("runner: the character is dressed: every armament slot unarmed, the equipment commit in place\n");
        return true;
    }
    if (step.action == "show_equipment") {
        if (!equipment) {
            fmt::print("runner: equipment: not dressed\n");
            return true;
        }
        for (int slot : {0, 1, 2, 3, 4, 5, 12, 13, 14, 15, 17, 18, 19, 20}) {
            fmt::print("runner: equipment slot {:>2}: {:#010x} (row {})\n", slot, equipment->full_id(slot), equipment->row(slot));
        }
        fmt::print("runner: equipment: active left {}, {} commit(s), memory slot 0 {}\n", equipment->active_left(),
                   equipment->commits(), equipment->memory_slot(0));
        return true;
    }
    return false;
}

bool run_lot_step(World& world, const Step& step) {
    const auto& raw = step.raw;
    if (step.action == "item_lots") {
        std::vector<sim::ParamRow> rows;
        if (auto* list = raw.if_contains("rows"); list && list->is_array()) {
            for (const auto& r : list->as_array()) {
                if (!r.is_object()) continue;
                sim::ItemLotRow lot;
                lot.get_item_flag_id = raw_i32(r.as_object(), "flag", 0);
                if (auto* slots = r.as_object().if_contains("slots"); slots && slots->is_array()) {
                    std::size_t n = 0;
                    for (const auto& pair : slots->as_array()) {
                        if (n >= 8 || !pair.is_array() || pair.as_array().size() != 2) continue;
                        const auto& p = pair.as_array();
                        lot.item_ids[n] = p[0].is_int64() ? static_cast<std::int32_t>(p[0].as_int64()) : 0;
                        lot.categories[n] = p[1].is_int64() ? static_cast<std::int32_t>(p[1].as_int64()) : 0;
                        ++n;
                    }
                }
                rows.push_back(lot.row(raw_u32(r.as_object(), "lot")));
            }
        }
        const auto holder = param_holder(raw).value_or(sim::holder::ItemLotParam_map);
        const std::size_t n = rows.size();
        world.params().load(holder, sim::item_lot_table(std::move(rows)));
        fmt::print("runner: the game loaded {} item lot(s) into holder {}\n", n, holder);
    } else if (step.action == "pick_up_lot" || step.action == "enemy_drop") {
        const bool enemy = step.action == "enemy_drop";
        const auto table = enemy || param_holder(raw) == sim::holder::ItemLotParam_enemy ? sim::LotTable::Enemy
                                                                                           : sim::LotTable::Map;
        const std::uint32_t lot = raw_u32(raw, "lot");
        std::optional<sim::LotPayout> paid;
        if (enemy) {
            std::vector<std::uint8_t> slots;
            if (auto* v = raw.if_contains("slots"); v && v->is_array()) {
                for (const auto& s : v->as_array()) {
                    if (s.is_int64()) slots.push_back(static_cast<std::uint8_t>(s.as_int64()));
                }
            }
            paid = sim::drop_enemy_lot(world.sim(), world.params(), world.flags(), lot, slots);
        } else {
            paid = sim::pick_up_lot(world.sim(), world.params(), world.flags(), table, lot);
        }
        if (!paid) {
            fmt::print("runner: lot {} has no row\n", lot);
        } else {
            std::string ids;
            for (auto id : paid->offered) ids += fmt::format(" {:#x}", id);
            fmt::print("runner: lot {} offered{} and set flag {}\n", lot, ids.empty() ? " nothing" : ids, paid->flag);
        }
    } else if (step.action == "show_lot") {
        const std::uint32_t lot = raw_u32(raw, "lot");
        const std::uintptr_t row = world.params().row(param_holder(raw).value_or(sim::holder::ItemLotParam_map), lot);
        if (row == 0) {
            fmt::print("runner: lot {} has no row\n", lot);
        } else {
            std::string slots;
            for (int n = 0; n < 8; ++n) {
                const auto id = platform::host::memory::read<std::int32_t>(row + 4u * n);
                const auto category = platform::host::memory::read<std::int32_t>(row + 32u + 4u * n);
                if (id != 0) slots += fmt::format(" {}:{}/{}", n + 1, id, category);
            }
            fmt::print("runner: lot {} slots{} flag {}\n", lot, slots, platform::host::memory::read<std::int32_t>(row + 128));
        }
    } else if (step.action == "reload_params") {
        if (auto holder = param_holder(raw)) {
            world.params().reload(*holder);
            fmt::print("runner: the game read holder {} again\n", *holder);
        }
    } else if (step.action == "goods_row") {
        world.put_goods_row(raw_u32(raw, "row"), static_cast<std::uint16_t>(raw_u32(raw, "icon")));
        fmt::print("runner: goods row {} with icon {}\n", raw_u32(raw, "row"), raw_u32(raw, "icon"));
    } else if (step.action == "shop_rows") {
        std::vector<sim::ParamRow> rows;
        if (auto* list = raw.if_contains("rows"); list && list->is_array()) {
            for (const auto& r : list->as_array()) {
                if (!r.is_object()) continue;
                const auto& o = r.as_object();
                sim::ShopLineupRow ware;
                ware.equip_id = raw_i32(o, "equip", 0);
                ware.value = raw_i32(o, "price", 0);
                ware.sell_quantity = static_cast<std::int16_t>(raw_i32(o, "quantity", -1));
                ware.equip_type = static_cast<std::uint8_t>(raw_u32(o, "type"));
                ware.event_flag_for_stock = raw_u32(o, "stock_flag");
                rows.push_back(ware.row(raw_u32(o, "row")));
            }
        }
        fmt::print("runner: the game loaded {} shop row(s)\n", rows.size());
        world.params().load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
    } else if (step.action == "buy_ware") {
        const std::uint32_t row = raw_u32(raw, "row");
        constexpr const char* kOutcome[] = {"bought", "no such row", "too poor", "sold out", "not released"};
        const auto outcome = world.shop().buy_ware(row, step.count);
        fmt::print("runner: buy x{} from shop row {}: {}; {} runes left\n", step.count, row,
                   kOutcome[static_cast<int>(outcome)], world.runes());
    } else if (step.action == "boss_healthbar") {
        const std::uint32_t npc = raw.contains("npc_param") ? raw_u32(raw, "npc_param") : raw_u32(raw, "npc");
        world.sim().set_boss_fight_word(npc);
        fmt::print("runner: boss health bar of npc param {}\n", npc);
    } else if (step.action == "select_goods") {
        world.sim().set_selected_goods(raw_u32(raw, "word"));
        fmt::print("runner: the shop cursor selects {:#x}\n", raw_u32(raw, "word"));
    } else {
        return false;
    }
    return true;
}

// The rune rewards the game's tables carry: NpcParam rows [[row, reward]] and GameAreaParam rows
// [[row, first, second]] ("reward_rows"), and what they hold now ("show_rewards").
bool run_reward_step(World& world, const Step& step) {
    const auto& raw = step.raw;
    const auto rows_of = [&](const char* key) {
        std::vector<std::vector<std::uint32_t>> rows;
        if (auto* list = raw.if_contains(key); list && list->is_array()) {
            for (const auto& r : list->as_array()) {
                if (!r.is_array()) continue;
                std::vector<std::uint32_t> row;
                for (const auto& v : r.as_array()) {
                    if (v.is_int64() && v.as_int64() >= 0) row.push_back(static_cast<std::uint32_t>(v.as_int64()));
                }
                rows.push_back(std::move(row));
            }
        }
        return rows;
    };
    namespace mem = platform::host::memory;
    if (step.action == "reward_rows") {
        std::vector<sim::ParamRow> npc;
        for (const auto& r : rows_of("npc")) {
            if (r.size() == 2) npc.push_back(sim::NpcRow{r[1]}.row(r[0]));
        }
        std::vector<sim::ParamRow> boss;
        for (const auto& r : rows_of("boss")) {
            if (r.size() == 3) boss.push_back(sim::GameAreaRow{r[1], r[2]}.row(r[0]));
        }
        world.params().load(sim::holder::NpcParam, sim::npc_table(std::move(npc)));
        world.params().load(sim::holder::GameAreaParam, sim::game_area_table(std::move(boss)));
        fmt::print("runner: the game's NpcParam and GameAreaParam tables carry their rune rewards\n");
    } else if (step.action == "show_rewards") {
        for (const auto& r : rows_of("npc")) {
            if (r.empty()) continue;
            const std::uintptr_t row = world.params().row(sim::holder::NpcParam, r[0]);
            if (row != 0) fmt::print("runner: NpcParam {} rewards {} runes\n", r[0], mem::read<std::uint32_t>(row + 44));
        }
        for (const auto& r : rows_of("boss")) {
            if (r.empty()) continue;
            const std::uintptr_t row = world.params().row(sim::holder::GameAreaParam, r[0]);
            if (row != 0) {
                fmt::print("runner: GameAreaParam {} rewards {} and {} runes\n", r[0], mem::read<std::uint32_t>(row + 4),
                           mem::read<std::uint32_t>(row + 8));
            }
        }
    } else {
        return false;
    }
    return true;
}

// The ability lock, the fast-travel gate and save reloads, as the player meets them.
bool run_progression_step(World& world, const Step& step) {
    const auto& raw = step.raw;
    if (step.action == "press") {
        // The player holds a button: `text` names the action, `frames` how long (the next waits run them).
        const auto index = ks_logic::ability_lock::ability_index(step.text);
        if (!index) {
            fmt::print("runner: no action named {}\n", step.text);
            return true;
        }
        const auto bits = ks_logic::ability_lock::input_mask_of(static_cast<std::uint8_t>(1u << *index));
        world.sim().press(bits, step.frames);
        fmt::print("runner: the player presses {} for {} frame(s)\n", step.text, step.frames);
    } else if (step.action == "show_actions") {
        fmt::print("runner: {} action frame(s) performed; disabled mask {:#x}\n", world.sim().performed(),
                   world.sim().disabled_mask());
    } else if (step.action == "field_area") {
        world.sim().place_field_area(static_cast<std::int32_t>(raw_u32(raw, "flag")));
        fmt::print("runner: the area's fast-travel gate is flag {}\n", raw_u32(raw, "flag"));
    } else if (step.action == "travel_menu") {
        fmt::print("runner: the travel menu {} (gate flag {})\n",
                   world.sim().travel_menu_opens(world.flags()) ? "opens" : "stays shut", world.sim().field_gate());
    } else if (step.action == "reload_save") {
        std::vector<std::uint32_t> unsaved;
        if (auto* list = raw.if_contains("flags"); list && list->is_array()) {
            for (const auto& f : list->as_array()) {
                if (f.is_int64() && f.as_int64() >= 0) unsaved.push_back(static_cast<std::uint32_t>(f.as_int64()));
            }
        }
        world.sim().reload_save(world.flags(), unsaved);
        fmt::print("runner: the save was loaded again ({} flag(s) as saved)\n", unsaved.size());
    } else {
        return false;
    }
    return true;
}

}  // namespace

// The mod loader brings optional libraries into the process before the client: each stays loaded
// for the whole run.
std::vector<void*> preload_libraries(const std::vector<fs::path>& paths) {
    std::vector<void*> handles;
    for (const auto& path : paths) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            fmt::print(stderr, "ks-runner: cannot load {}: {}\n", path.string(), dlerror());
            continue;
        }
        handles.push_back(handle);
        fmt::print("runner: loaded {} before the client\n", path.filename().string());
    }
    return handles;
}

// The player's roaming folder with the game's save under an account folder, as the game keeps it.
void prepare_appdata(const fs::path& appdata) {
    const fs::path account = appdata / "Kestrune" / "76561190000000001";
    fs::create_directories(account);
    const fs::path save = account / "ER0000.sl2";
    if (!fs::exists(save)) std::ofstream(save, std::ios::binary) << "KSAVE\x01 simulated save of the runner";
    ::setenv("APPDATA", appdata.c_str(), 1);
}

// Calls a control export of a preloaded stand-in with up to three integer arguments.
void call_standin(const std::vector<void*>& handles, const Step& step) {
    for (void* handle : handles) {
        void* fn = dlsym(handle, step.text.c_str());
        if (fn == nullptr) continue;
        const auto a = [&](std::size_t i) { return i < step.args.size() ? step.args[i] : 0; };
        reinterpret_cast<void (*)(std::int64_t, std::int64_t, std::int64_t)>(fn)(a(0), a(1), a(2));
        fmt::print("runner: called {}\n", step.text);
        return;
    }
    fmt::print(stderr, "ks-runner: no preloaded library exports {}\n", step.text);
}

// The game's save file: every slot's character as the game last saved it. The game writes it
// whole beside itself and renames it over the old one, so a killed game leaves the last save.
constexpr int kAutosaveFrames = 240;

boost::json::array entries_json(const std::vector<sim::InventoryEntry>& entries) {
    boost::json::array out;
    for (const auto& e : entries) out.push_back(boost::json::array{e.id, e.quantity});
    return out;
}

std::vector<sim::InventoryEntry> entries_from(const boost::json::value* value) {
    std::vector<sim::InventoryEntry> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& pair : value->as_array()) {
        if (!pair.is_array() || pair.as_array().size() != 2) continue;
        auto id = pair.as_array()[0].to_number<std::uint32_t>();
        auto quantity = pair.as_array()[1].to_number<std::uint32_t>();
        out.push_back({id, quantity});
    }
    return out;
}

void write_game_save(World& world, const fs::path& file) {
    world.saves().save();
    boost::json::object slots;
    for (const auto& [slot, saved] : world.saves().slots()) {
        boost::json::object flags;
        for (const auto& [block, bytes] : saved.flags) {
            flags[std::to_string(block)] = fmt::format("{:02x}", fmt::join(bytes, ""));
        }
        slots[std::to_string(slot)] = boost::json::object{
            {"play_time_ms", saved.play_time_ms},
            {"hp", saved.character.hp},
            {"runes", saved.character.runes},
            {"play_region", saved.character.play_region},
            {"blessing_level", saved.character.blessing_level},
            {"normal", entries_json(saved.normal)},
            {"key", entries_json(saved.key)},
            {"flags", std::move(flags)},
        };
    }
    const auto written =
        platform::os::write_file_atomically(file, boost::json::serialize(boost::json::object{{"slots", std::move(slots)}}));
    if (!written) {
        fmt::print(stderr, "ks-runner: could not write the game's save {}: {}\n", file.string(),
                   written.error().error.message);
    }
}

// The slots of the game's save file; a missing file leaves the runner's own characters.
bool load_game_save(World& world, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::system::error_code ec;
    const auto value = boost::json::parse(text, ec);
    if (ec || !value.is_object() || !value.as_object().contains("slots") || !value.at("slots").is_object()) {
        fmt::print(stderr, "ks-runner: the game's save {} does not read\n", file.string());
        return false;
    }
    for (const auto& [key, entry] : value.at("slots").as_object()) {
        if (!entry.is_object()) continue;
        const auto& o = entry.as_object();
        auto number = [&](std::string_view name, std::int64_t fallback) {
            const auto* v = o.if_contains(name);
            return v != nullptr && v->is_int64() ? v->as_int64() : v != nullptr && v->is_uint64()
                                                                        ? static_cast<std::int64_t>(v->as_uint64())
                                                                        : fallback;
        };
        sim::SimSaves::SavedCharacter saved;
        saved.play_time_ms = static_cast<std::uint32_t>(number("play_time_ms", 0));
        saved.character.hp = static_cast<std::int32_t>(number("hp", saved.character.hp));
        saved.character.runes = static_cast<std::uint32_t>(number("runes", 0));
        saved.character.play_region = static_cast<std::uint32_t>(number("play_region", saved.character.play_region));
        saved.character.blessing_level = static_cast<std::uint8_t>(number("blessing_level", 0));
        saved.normal = entries_from(o.if_contains("normal"));
        saved.key = entries_from(o.if_contains("key"));
        if (const auto* flags = o.if_contains("flags"); flags != nullptr && flags->is_object()) {
            for (const auto& [block, hex] : flags->as_object()) {
                if (!hex.is_string()) continue;
                std::vector<std::uint8_t> bytes;
                const std::string_view h = hex.as_string();
                for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
                    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
                }
                saved.flags[static_cast<std::uint32_t>(std::stoul(std::string(block)))] = std::move(bytes);
            }
        }
        world.saves().put(static_cast<std::uint32_t>(std::stoul(std::string(key))), std::move(saved));
    }
    return true;
}

// The game quits (saving) and starts again on the same folder: the runner runs itself anew, at
// the title menu, with the steps after `done`.
[[noreturn]] void restart_runner(int argc, char** argv, std::size_t done) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--skip-steps" && i + 1 < argc) {
            ++i;
            continue;
        }
        args.emplace_back(argv[i]);
    }
    args.emplace_back("--skip-steps");
    args.push_back(std::to_string(done));
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    // The game's process ends here as far as the client is concerned: the library is detached.
    DllMain(nullptr, kestrune_tessary::kProcessDetach, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", raw.data());
    fmt::print(stderr, "ks-runner: could not start again\n");
    std::_Exit(2);
}

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--version") {
            fmt::print("ks-runner {}\n", KS_VERSION);
            return 0;
        } else if (a == "--client-dir") {
            auto v = next();
            if (!v) return usage();
            opt.client_dir = fs::absolute(*v);
        } else if (a == "--build") {
            auto v = next();
            auto b = v ? parse_build(*v) : std::nullopt;
            if (!b) return usage();
            opt.build = *b;
        } else if (a == "--frames") {
            auto v = next();
            if (!v) return usage();
            opt.frames = std::stoi(*v);
        } else if (a == "--scenario") {
            auto v = next();
            if (!v) return usage();
            opt.scenario = fs::path(*v);
        } else if (a == "--product") {
            auto v = next();
            if (!v) return usage();
            opt.product = *v;
        } else if (a == "--language") {
            auto v = next();
            if (!v) return usage();
            opt.language = static_cast<std::uint16_t>(std::stoul(*v, nullptr, 0));
        } else if (a == "--no-cstask") {
            opt.cstask = false;
        } else if (a == "--display") {
            auto v = next();
            float w = 0, h = 0;
            if (!v || std::sscanf(v->c_str(), "%fx%f", &w, &h) != 2 || w <= 0 || h <= 0) return usage();
            opt.display_width = w;
            opt.display_height = h;
        } else if (a == "--hold-install-mutex") {
            opt.hold_install_mutex = true;
        } else if (a == "--module") {
            auto v = next();
            if (!v) return usage();
            opt.extra_modules.push_back(*v);
        } else if (a == "--preload") {
            auto v = next();
            if (!v) return usage();
            opt.preloads.push_back(fs::absolute(*v));
        } else if (a == "--appdata") {
            auto v = next();
            if (!v) return usage();
            opt.appdata = fs::absolute(*v);
        } else if (a == "--library") {
            auto v = next();
            if (!v) return usage();
            opt.libraries.push_back(*v);
        } else if (a == "--game-save") {
            auto v = next();
            if (!v) return usage();
            opt.game_save = fs::absolute(*v);
        } else if (a == "--handshake-time-limit-ms") {
            // A test's server that never answers need not be waited on for the whole limit.
            auto v = next();
            if (!v) return usage();
            tessary_rs::connection::socket::set_handshake_time_limit(std::chrono::milliseconds(std::stoll(*v)));
        } else if (a == "--long-frames") {
            platform::os::set_dear_frame(std::chrono::nanoseconds(0));
        } else if (a == "--lock-files-full") {
            opt.lock_files_full = true;
        } else if (a == "--skip-steps") {
            auto v = next();
            if (!v) return usage();
            opt.skip_steps = std::stoul(*v);
        } else {
            return usage();
        }
    }
    if (opt.client_dir.empty()) return usage();
    fs::create_directories(opt.client_dir);

    std::vector<Step> steps;
    if (opt.scenario) {
        auto loaded = load_scenario(*opt.scenario);
        if (!loaded) {
            fmt::print(stderr, "ks-runner: {}\n", loaded.error());
            return 2;
        }
        steps = std::move(*loaded);
    }

    // The simulated game process.
    sim::SimHost::Options host_options;
    host_options.build = opt.build;
    if (opt.product || opt.language) {
        const auto& info = sim::build_info(opt.build);
        host_options.version_info = sim::version_info(info.product_version, opt.language.value_or(info.language),
                                                      platform::os::to_utf16(opt.product.value_or("KESTRUNE")));
    }
    sim::SimHost host(host_options);
    host.install();
    std::vector<std::string> module_paths = {"/games/kestrune/kestrune.exe",
                                             (opt.client_dir / "kestrune_tessary.dll").string()};
    module_paths.insert(module_paths.end(), opt.extra_modules.begin(), opt.extra_modules.end());
    const std::vector<void*> preloaded = preload_libraries(opt.preloads);
    for (const auto& p : opt.preloads) module_paths.push_back(p.string());
    if (opt.appdata) prepare_appdata(*opt.appdata);
    RunnerModules modules(std::move(module_paths));
    platform::os::set_module_system(&modules);
    for (const auto& library : opt.libraries) platform::os::input::devices().set_module_loaded(library, true);
    platform::os::set_named_mutex_folder(opt.client_dir / ".mutex");
    if (opt.lock_files_full) {
        platform::os::set_write_fault([folder = opt.client_dir / ".mutex"](const fs::path& file) {
            return file.parent_path() == folder ? ENOSPC : 0;
        });
    }
    if (opt.cstask) host.set_singleton("CSTask", host.arena().allocate(0x100));
    std::vector<std::uint32_t> scenario_flags;
    for (const auto& step : steps) {
        if (step.action == "set_flag") scenario_flags.push_back(step.flag);
    }
    World world(host, scenario_flags, std::any_of(steps.begin(), steps.end(), is_shop_step));
    // The seed's goods rows are in the game's parameters from the start, as the seed's regulation
    // holds them: the client names them before the player first looks at one.
    for (const auto& step : steps) {
        if (step.action == "pick_up_check" || step.action == "show_check_name" || step.action == "place_check_goods") {
            world.check_goods(step.location);
        }
    }
    if (opt.game_save && !load_game_save(world, *opt.game_save)) return 2;

    // Another library of the process that holds the overlay's install mutex and never lets go.
    std::optional<platform::os::NamedMutex> foreign_mutex;
    std::thread foreign_holder;
    if (opt.hold_install_mutex) {
        std::atomic<bool> held{false};
        foreign_holder = std::thread([&] {
            auto m = platform::os::NamedMutex::create(shared::overlay::kInstallMutexName);
            if (m && m->wait(platform::os::NamedMutex::kInfinite)) {
                foreign_mutex = std::move(*m);
            }
            held = true;
            std::this_thread::sleep_for(std::chrono::hours(1000));
        });
        foreign_holder.detach();
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The game's render thread.
    platform::gfx::RendererOptions render_options;
    render_options.display_width = opt.display_width;
    render_options.display_height = opt.display_height;
    // The game's render thread has the platform's usual stack, not the larger one this system
    // gives a thread by default.
    render_options.stack_bytes = std::size_t{1} << 20;
    platform::gfx::HeadlessRenderer renderer(platform::gfx::graphics_hook(), render_options);
    renderer.start();

    // The threads the game runs before it loads the library are its own; any other is the client's.
    const std::set<pid_t> game_threads = sim::thread_ids();
    // The mod loader loads the library on this thread.
    LogEcho echo(opt.client_dir / "log" /
                 shared::logging::log_file_name(std::chrono::system_clock::now()));
    DllMain(nullptr, kestrune_tessary::kProcessAttach, nullptr);
    echo.poll();

    // The game's task thread: one simulated frame at a time, paced so that the other threads run.
    // While the game presents no frames (stop_frames), the time passes all the same.
    bool frames_stopped = false;
    auto run_frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            if (frames_stopped) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            world.advance_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (i % 16 == 0) echo.poll();
            if (opt.game_save && world.loaded() && host.frame() % kAutosaveFrames == 0) {
                write_game_save(world, *opt.game_save);
            }
        }
    };
    // Lets the render thread draw `n` more overlay frames (input queued before is delivered), while
    // the game's frames go on.
    auto overlay_frames = [&](int n) {
        const auto target = renderer.frame_count() + static_cast<std::uint64_t>(n);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (renderer.frame_count() < target && !renderer.escaped_error() &&
               std::chrono::steady_clock::now() < deadline) {
            run_frames(1);
        }
    };
    // A wait step ends with status 3 when what it waits for has not come within its time.
    const auto fail_wait = [&](const std::string& what) {
        fmt::print(stderr, "ks-runner: {} in time\n", what);
        shared::logging::flush_file_outputs();
        std::fflush(stdout);
        std::_Exit(3);
    };
    const auto seconds_of = [](const Step& step) -> std::int64_t {
        const auto* seconds = step.raw.if_contains("seconds");
        return seconds && seconds->is_int64() ? seconds->get_int64() : 120;
    };
    if (steps.empty()) steps.push_back(Step{"wait", opt.frames});
    // The overlay state the "command" action submits lines with.
    shared::overlay::Overlay console;
    std::optional<sim::SimGeometry> geometry;
    std::optional<sim::SimEquipment> equipment;
    for (const auto& step : steps) {
        const auto step_index = static_cast<std::size_t>(&step - steps.data());
        if (step_index < opt.skip_steps) continue;
        if (std::getenv("KS_RUNNER_TRACE")) fmt::print("runner: step {} at overlay frame {}\n", step.action, renderer.frame_count());
        if (step.action == "wait") {
            run_frames(step.frames);
        } else if (step.action == "wait_for") {
            // What a test needs has happened when the client says so, however slow the machine.
            const auto* log = step.raw.contains("log") ? step.raw.if_contains("log") : step.raw.if_contains("text");
            const auto* count = step.raw.if_contains("count");
            const auto* seconds = step.raw.if_contains("seconds");
            const std::string needle = log && log->is_string() ? std::string(log->get_string()) : std::string();
            const std::size_t wanted = count && count->is_int64() ? static_cast<std::size_t>(count->get_int64()) : 1;
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(seconds && seconds->is_int64() ? seconds->get_int64() : 120);
            echo.poll();
            while (echo.count(needle) < wanted) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fmt::print(stderr, "ks-runner: the log did not show \"{}\" {} time(s) in time\n", needle, wanted);
                    shared::logging::flush_file_outputs();
                    std::fflush(stdout);
                    std::_Exit(3);
                }
                run_frames(8);
                echo.poll();
            }
            fmt::print("runner: the log shows \"{}\" {} time(s)\n", needle, wanted);
        } else if (step.action == "wait_for_overlay") {
            // What the player sees, drawn on the render thread's frames after the state it shows:
            // for a step that acts on what is drawn, or a run whose log file cannot hold what a
            // test waits for (a file-size limit cuts it short).
            const auto text_of = [&](const char* key) {
                const auto* v = step.raw.if_contains(key);
                return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
            };
            const std::string needle = text_of("text");
            const std::string window = text_of("window");
            const auto shown = [&] {
                const auto frame = renderer.last_frame();
                if (window.empty()) return frame.has_text(needle);
                const auto* w = frame.find_window(window);
                return w != nullptr && !w->hidden && (needle.empty() || w->has_text(needle));
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_of(step));
            while (!shown()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fail_wait(fmt::format("the overlay did not show \"{}\"{}", needle,
                                          window.empty() ? "" : fmt::format(" in \"{}\"", window)));
                }
                run_frames(8);
            }
            fmt::print("runner: the overlay shows \"{}\"{}\n", needle,
                       window.empty() ? "" : fmt::format(" in \"{}\"", window));
        } else if (step.action == "wait_held") {
            std::vector<std::pair<std::uint32_t, std::uint32_t>> wanted;
            if (const auto* items = step.raw.if_contains("items"); items && items->is_object()) {
                for (const auto& [id, n] : items->as_object()) {
                    if (!n.is_int64()) continue;
                    wanted.emplace_back(static_cast<std::uint32_t>(std::stoul(std::string(id), nullptr, 16)),
                                        static_cast<std::uint32_t>(n.as_int64()));
                }
            }
            const auto holds_all = [&] {
                if (!world.loaded()) return false;
                for (const auto& [id, n] : wanted) {
                    std::uint32_t held = 0;
                    for (const auto& entry : world.inventory().normal()) {
                        if (entry.id == id) held += entry.quantity;
                    }
                    if (held < n) return false;
                }
                return true;
            };
            const auto seconds = step.raw.contains("seconds") && step.raw.at("seconds").is_int64()
                                     ? step.raw.at("seconds").as_int64()
                                     : 120;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (!holds_all() && std::chrono::steady_clock::now() < deadline) run_frames(16);
            if (!holds_all()) {
                fmt::print(stderr, "ks-runner: the character did not come to hold what wait_held names in {} s\n",
                           seconds);
                return 3;
            }
            fmt::print("runner: the character holds what wait_held names\n");
        } else if (step.action == "wait_in_world") {
            // A warp or a load screen keeps the player out of the world for a while of the game's
            // own frames; what follows a warp is played once the player is back.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_of(step));
            while (!(world.loaded() && !world.sim().warping() && !world.respawning())) {
                if (std::chrono::steady_clock::now() >= deadline) fail_wait("the player did not come back into the world");
                run_frames(1);
            }
            fmt::print("runner: the player stands in the world\n");
        } else if (step.action == "wait_checked") {
            // The server's confirmation reaches the client over the connection, however slow.
            std::vector<std::int64_t> wanted;
            if (const auto* list = step.raw.if_contains("locations"); list && list->is_array()) {
                for (const auto& l : list->as_array()) {
                    if (l.is_int64()) wanted.push_back(l.as_int64());
                }
            }
            const auto confirmed = [&] {
                auto handle = kestrune_tessary::session_handle();
                bool inert = false;
                bool all = false;
                if (handle) {
                    handle.with_lock("runner", inert, [&](shared::core::Session& session) {
                        auto* driver = session.connection_driver();
                        auto* client = driver != nullptr ? driver->connected_client() : nullptr;
                        all = client != nullptr && std::all_of(wanted.begin(), wanted.end(), [&](std::int64_t l) {
                                  return client->checked_locations.contains(l);
                              });
                    });
                }
                return all;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_of(step));
            while (!confirmed()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fail_wait(fmt::format("the server did not confirm location(s) {} checked", fmt::join(wanted, ", ")));
                }
                run_frames(8);
            }
            fmt::print("runner: the server confirmed location(s) {} checked\n", fmt::join(wanted, ", "));
        } else if (step.action == "wait_saved") {
            kestrune_tessary::runtime::drain_file_jobs();
            kestrune_tessary::runtime::flush_save_writes();
            fmt::print("runner: the client's file work so far is done\n");
        } else if (step.action == "wait_action") {
            // The client writes the game's disabled-action mask from its overlay step, on the render
            // thread: an ability it locks or frees is locked or free in the game a while later.
            const auto index = ks_logic::ability_lock::ability_index(step.text);
            if (!index) {
                fmt::print(stderr, "ks-runner: no action named {}\n", step.text);
                return 2;
            }
            const auto bits = ks_logic::ability_lock::input_mask_of(static_cast<std::uint8_t>(1u << *index));
            const auto* value = step.raw.if_contains("disabled");
            const bool disabled = value == nullptr || !value->is_bool() || value->as_bool();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_of(step));
            while (((world.sim().disabled_mask() & bits) == bits) != disabled) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fail_wait(fmt::format("the game's {} did not become {}", step.text, disabled ? "disabled" : "free"));
                }
                run_frames(1);
            }
            fmt::print("runner: the game's {} is {}\n", step.text, disabled ? "disabled" : "free");
        } else if (step.action == "standin") {
            call_standin(preloaded, step);
        } else if (step.action == "enter_world") {
            world.enter(step.slot);
            fmt::print("runner: entered the world with the character of save slot {}\n", step.slot);
        } else if (step.action == "leave_world") {
            if (opt.game_save) write_game_save(world, *opt.game_save);
            world.leave();
            fmt::print("runner: left to the title menu\n");
        } else if (step.action == "show_threads") {
            // One line a thread: whose it is (the game's ran before the library was loaded), its
            // name, CPU ticks and context switches so far; then the client's workers' own counts.
            for (const auto& t : sim::thread_figures()) {
                fmt::print("runner: thread {} {} \"{}\" cpu {} voluntary {} nonvoluntary {}\n", t.tid,
                           game_threads.contains(t.tid) ? "game" : "client", t.name, t.cpu_ticks, t.voluntary,
                           t.nonvoluntary);
            }
            const auto print_counts = [](std::string_view worker, const platform::os::JobThread::Counts& c) {
                fmt::print("runner: worker {} jobs {} wakes {} idle-wakes {}\n", worker, c.jobs, c.wakes, c.idle_wakes);
            };
            print_counts("file-jobs", kestrune_tessary::runtime::file_job_counts());
            print_counts("save-writer", kestrune_tessary::runtime::save_writer_counts());
        } else if (step.action == "save_game") {
            if (opt.game_save) write_game_save(world, *opt.game_save);
            world.saves().save();
            fmt::print("runner: the game saved\n");
        } else if (step.action == "restart") {
            if (opt.game_save) write_game_save(world, *opt.game_save);
            echo.poll();
            fmt::print("runner: the game quits and starts again\n");
            restart_runner(argc, argv, step_index + 1);
        } else if (step.action == "edit_config" || step.action == "write_config") {
            // A connect rewrites the file off the frame; the player's editor opens the file after
            // that write, as a person's would, unless the scenario holds the rewrite to edit under it.
            for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 !RewriteHold::instance().is_held() && shared::core::config_save_pending() &&
                 std::chrono::steady_clock::now() < deadline;) {
                run_frames(1);
            }
            const bool saved = step.action == "edit_config" ? edit_config(opt.client_dir, step.edits)
                                                            : save_config_text(opt.client_dir, step.text);
            if (!saved) {
                fmt::print(stderr, "ks-runner: could not edit tyconfig.json\n");
                return 2;
            }
            fmt::print("runner: edited tyconfig.json\n");
        } else if (step.action == "hold_config_rewrite") {
            {
                std::lock_guard lock(RewriteHold::instance().mutex);
                RewriteHold::instance().armed = true;
            }
            shared::config::set_rewrite_pause(&RewriteHold::pause);
            fmt::print("runner: the next rewrite of tyconfig.json will be held\n");
        } else if (step.action == "wait_config_rewrite_held") {
            const auto* seconds = step.raw.if_contains("seconds");
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(seconds && seconds->is_int64() ? seconds->get_int64() : 120);
            while (!RewriteHold::instance().is_held()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fmt::print(stderr, "ks-runner: no rewrite of tyconfig.json was held in time\n");
                    shared::logging::flush_file_outputs();
                    std::fflush(stdout);
                    std::_Exit(3);
                }
                run_frames(1);
            }
            fmt::print("runner: a rewrite of tyconfig.json is held between its read and its replace\n");
        } else if (step.action == "wait_config_saved") {
            const auto* seconds = step.raw.if_contains("seconds");
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(seconds && seconds->is_int64() ? seconds->get_int64() : 120);
            while (shared::core::config_save_pending()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fmt::print(stderr, "ks-runner: the client's rewrite of tyconfig.json did not finish in time\n");
                    shared::logging::flush_file_outputs();
                    std::fflush(stdout);
                    std::_Exit(3);
                }
                run_frames(1);
            }
            fmt::print("runner: no rewrite of tyconfig.json is pending\n");
        } else if (step.action == "stop_frames") {
            const auto* after_log = step.raw.if_contains("after_log");
            const std::string needle = after_log && after_log->is_string() ? std::string(after_log->get_string()) : "";
            if (needle.empty()) {
                fmt::print(stderr, "ks-runner: stop_frames needs after_log\n");
                return 2;
            }
            renderer.stop();
            // The client's records as it logs them, before any output has written them.
            const ks_base::log::Capture logged;
            const auto first = host.frame();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!logged.contains(needle)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fmt::print(stderr, "ks-runner: the frames before stop_frames's point did not come to it in time\n");
                    shared::logging::flush_file_outputs();
                    std::fflush(stdout);
                    std::_Exit(3);
                }
                // Not run_frames: its echo of the log file hands the client's queued lines over.
                world.advance_frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            frames_stopped = true;
            fmt::print("runner: the game's frames stop after frame {} ({} since the step began)\n", host.frame(),
                       host.frame() - first);
        } else if (step.action == "start_frames") {
            frames_stopped = false;
            renderer.start();
            fmt::print("runner: the game's frames go on\n");
        } else if (step.action == "sleep") {
            const auto* ms = step.raw.if_contains("ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms && ms->is_int64() ? ms->get_int64() : 0));
        } else if (step.action == "wait_for_file") {
            const auto* seconds = step.raw.if_contains("seconds");
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(seconds && seconds->is_int64() ? seconds->get_int64() : 120);
            std::error_code ec;
            while (!fs::exists(opt.client_dir / step.file, ec)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fmt::print(stderr, "ks-runner: {} did not appear in time\n", step.file);
                    shared::logging::flush_file_outputs();
                    std::fflush(stdout);
                    std::_Exit(3);
                }
                run_frames(1);
            }
            fmt::print("runner: {} is there\n", step.file);
        } else if (step.action == "wait_for_log_file") {
            // The log file as the client's outputs left it: nothing is flushed for it here.
            const auto* text = step.raw.if_contains("text");
            const auto* seconds = step.raw.if_contains("seconds");
            const std::string needle = text && text->is_string() ? std::string(text->get_string()) : std::string();
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(seconds && seconds->is_int64() ? seconds->get_int64() : 120);
            const auto path = shared::log_file_path();
            const auto shows = [&] {
                if (!path) return false;
                std::ifstream in(*path, std::ios::binary);
                const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return written.find(needle) != std::string::npos;
            };
            while (!shows()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    fmt::print(stderr, "ks-runner: the log file did not show \"{}\" in time\n", needle);
                    shared::logging::flush_file_outputs();
                    std::fflush(stdout);
                    std::_Exit(3);
                }
                run_frames(1);
            }
            fmt::print("runner: the log file shows \"{}\"\n", needle);
        } else if (step.action == "quit") {
            if (opt.game_save) write_game_save(world, *opt.game_save);
            echo.poll();
            fmt::print("runner: the game quits\n");
            end_game_process(0);
        } else if (step.action == "release_config_rewrite") {
            {
                std::lock_guard lock(RewriteHold::instance().mutex);
                RewriteHold::instance().released = RewriteHold::instance().held;
                RewriteHold::instance().armed = false;
            }
            RewriteHold::instance().changed.notify_all();
            fmt::print("runner: the held rewrite of tyconfig.json goes on\n");
        } else if (step.action == "pick_up_check") {
            auto id = world.pick_up_check(step.location);
            fmt::print("runner: picked up {:#x} (check goods of location {})\n", id, step.location);
        } else if (step.action == "command") {
            // The session exists once the start-up worker has registered the frame task.
            shared::CoreHandle handle;
            for (int i = 0; i < 1000 && !(handle = kestrune_tessary::session_handle()); ++i) run_frames(1);
            bool inert = false;
            const bool ran = handle && handle.with_lock("runner", inert, [&](shared::core::Session& session) {
                shared::overlay::submit_command_line(console, step.text, session);
            });
            fmt::print("runner: command {}: {}\n", step.text, ran ? "submitted" : "no session");
        } else if (step.action == "pick_up") {
            const auto added = world.pick_up(step.item, step.count);
            fmt::print("runner: picked up {:#x} x{} ({})\n", step.item, step.count, added ? "added" : "not added");
        } else if (step.action == "set_level") {
            world.set_level(step.level);
            fmt::print("runner: level {}\n", step.level);
        } else if (step.action == "set_flag") {
            world.flags().set(step.flag, step.value);
            fmt::print("runner: the game {} event flag {}\n", step.value ? "set" : "cleared", step.flag);
        } else if (step.action == "kill_enemy") {
            world.flags().set(step.flag, true);
            if (step.value && step.award_flag != 0) world.flags().set(step.award_flag, true);
            fmt::print("runner: an enemy died (death flag {}), its award (flag {}) {}\n", step.flag, step.award_flag,
                       step.value ? "paid" : "withheld");
        } else if (step.action == "set_flask_charges") {
            set_flask_charges_step(world, step);
        } else if (step.action == "add_flag_block") {
            world.flags().add_block(step.block);
            fmt::print("runner: the game loaded event-flag block {}\n", step.block);
        } else if (step.action == "place_check_goods") {
            auto id = world.place_check_goods(step.location);
            fmt::print("runner: placed {:#x} (check goods of location {}) in the inventory\n", id, step.location);
        } else if (step.action == "put_file") {
            std::error_code ec;
            const fs::path from(step.file);
            fs::copy_file(from, opt.client_dir / from.filename(), fs::copy_options::overwrite_existing, ec);
            if (ec) {
                fmt::print(stderr, "ks-runner: could not copy {}: {}\n", step.file, ec.message());
                return 2;
            }
            fmt::print("runner: put {} beside the client library\n", from.filename().string());
        } else if (step.action == "warp_to_grace") {
            // What the console's warp command asks of the client, on the game's task thread.
            auto warped = kestrune_tessary::warp::warp_to_grace(step.grace);
            fmt::print("runner: warp to grace {}: {}\n", step.grace, warped ? "requested" : warped.error());
        } else if (step.action == "menu_warp") {
            world.menu_warp(step.grace);
            fmt::print("runner: menu warp to grace {}\n", step.grace);
        } else if (step.action == "set_runes") {
            world.set_runes(step.runes);
            fmt::print("runner: the player holds {} runes\n", step.runes);
        } else if (step.action == "set_region") {
            world.set_region(step.region);
            fmt::print("runner: the player walks into region {}\n", step.region);
        } else if (step.action == "fill_region") {
            world.fill_region(step.count, step.npc_param, step.speffects);
            fmt::print("runner: {} enemies of NpcParam {} carrying [{}] appear\n", step.count, step.npc_param,
                       fmt::join(step.speffects, ", "));
        } else if (step.action == "add_partner") {
            world.add_partners(step.count);
            fmt::print("runner: {} co-op partner(s) join\n", step.count);
        } else if (step.action == "add_hostile_phantom") {
            world.add_hostile_phantom(step.npc_param, step.chr_type, step.speffects);
            fmt::print("runner: a hostile phantom (chr_type {}) invades\n", step.chr_type);
        } else if (step.action == "show_enemies") {
            world.show_enemies();
        } else if (step.action == "kill_player") {
            world.kill_player();
            fmt::print("runner: the player died\n");
        } else if (step.action == "load_screen") {
            world.sim().load_screen();
            for (std::uint32_t holder = 0; holder < sim::ParamRepository::kHolders; ++holder) world.params().reload(holder);
            while (world.respawning()) run_frames(1);
            fmt::print("runner: a load screen; every parameter table was read again\n");
        } else if (step.action == "respawn") {
            world.respawn();
            while (world.respawning()) run_frames(1);
            fmt::print("runner: the player respawned holding {} runes\n", world.runes());
        } else if (step.action == "show_check_name") {
            const auto id = world.check_goods(step.location);
            const auto [name, caption] = world.goods_texts(id);
            fmt::print("runner: the game names {:#x} (check goods of location {}) {}, caption {}\n", id, step.location,
                       name, caption);
        } else if (step.action == "click") {
            // What a change of state brings (the buttons of a connection that just went down)
            // shows on an overlay frame after the change: give it the frames it takes.
            std::optional<platform::gfx::Point> at;
            for (int i = 0; i < 200 && !at; ++i) {
                if (i > 0) overlay_frames(1);
                auto frame = renderer.last_frame();
                const auto* window = frame.find_window(step.window);
                if (window) at = window->locate(step.text);
            }
            if (!at) {
                fmt::print(stderr, "ks-runner: no \"{}\" in overlay window \"{}\" to click\n", step.text, step.window);
                return 1;
            }
            renderer.mouse_move(at->x, at->y);
            renderer.click();
            overlay_frames(3);
        } else if (step.action == "overflow_render_stack") {
            renderer.overflow_stack_on_render_thread();
            fmt::print("runner: the game's render thread overflows its stack\n");
            std::fflush(stdout);
            shared::logging::flush_file_outputs();
            // The render thread overflows before it presents its next frame: frames it presents
            // after the request mean the process lived on.
            overlay_frames(2);
            fmt::print(stderr, "ks-runner: the process outlived a stack overflow on the render thread\n");
            std::fflush(stdout);
            std::_Exit(4);
        } else if (step.action == "type") {
            // A player types once a text field has the keyboard. A window the step before opened,
            // or a field an Enter let go, takes it a frame or two later, and a frame's record of
            // it can still be the frame before's: it is looked at on two frames in a row. Keys
            // sent before that were lost.
            for (int i = 0, held = 0; i < 200 && held < 2; ++i) {
                overlay_frames(1);
                held = renderer.last_frame().want_text_input ? held + 1 : 0;
            }
            renderer.type_text(step.text);
            overlay_frames(2);
        } else if (step.action == "key") {
            auto code = key_code(step.key);
            if (!code) {
                fmt::print(stderr, "ks-runner: unknown key \"{}\"\n", step.key);
                return 2;
            }
            renderer.key_press(*code);
            overlay_frames(3);
        } else if (step.action == "screenshot") {
            fs::path file = step.file.empty() ? fs::path("overlay.png") : fs::path(step.file);
            if (file.is_relative()) file = opt.client_dir / file;
            renderer.capture_next_frame(file);
            overlay_frames(2);
            auto frame = renderer.last_captured_frame();
            if (frame && frame->screenshot) {
                fmt::print("runner: overlay screenshot {}\n", frame->screenshot->string());
            } else {
                fmt::print(stderr, "ks-runner: no overlay screenshot: {}\n",
                           frame ? frame->screenshot_error.value_or("") : "no overlay frame");
            }
        } else if (run_reward_step(world, step)) {
        } else if (run_shop_step(world, step)) {
        } else if (run_lot_step(world, step)) {
        } else if (run_progression_step(world, step)) {
        } else if (run_shelf_step(world, step)) {
        } else if (run_probe_step(world, step)) {
        } else if (play_region_step(world, step)) {
        } else if (play_geometry_step(world, geometry, step)) {
        } else if (run_equipment_step(world, equipment, step)) {
        } else {
            fmt::print(stderr, "ks-runner: unknown scenario action \"{}\"\n", step.action);
            return 2;
        }
    }

    // Let the start-up worker finish (it ends by installing the overlay, or by a refusal or panic
    // that shows a message box) and the overlay draw a few frames, however busy the machine is.
    for (int i = 0; i < 1000 && !platform::gfx::graphics_hook().installed() &&
                    platform::os::message_boxes().empty();
         ++i) {
        run_frames(1);
    }
    if (platform::gfx::graphics_hook().installed()) {
        renderer.wait_for_frames(renderer.frame_count() + 3, std::chrono::seconds(10));
    }
    renderer.stop();
    echo.poll();
    auto frame = renderer.last_frame();
    fmt::print("runner: {} simulated frames, {} registered task(s), {} overlay frame(s), {} message box(es)\n",
               host.frame(), host.registered_tasks(), renderer.frame_count(), platform::os::message_boxes().size());
    if (auto escaped = renderer.escaped_error()) fmt::print("runner: the overlay stopped: {}\n", *escaped);
    for (const auto& w : frame.windows) {
        if (w.hidden) continue;
        fmt::print("runner: overlay window {}\n", w.name);
    }
    if (!frame.text.empty()) fmt::print("runner: overlay text: {}\n", frame.text);
    if (world.loaded()) {
        fmt::print("runner: the player has {} hit points and holds {} runes\n", world.hp(), world.runes());
        for (const auto& entry : world.inventory().normal()) {
            fmt::print("runner: inventory {:#x} x{}\n", entry.id, entry.quantity);
        }
    }
    for (auto argument : world.warps()) fmt::print("runner: the game warped to argument {}\n", argument);
    if (opt.game_save) write_game_save(world, *opt.game_save);  // the game saves as it quits
    end_game_process(0);
}
