// The headless runner: loads the client into the simulated host the way the mod loader would (the
// library entry on the loading thread, the start-up worker, the host's task thread, the render
// thread driving headless overlay frames) and plays a scenario of player actions.
//
//   ks-runner --client-dir DIR [--build 2.6.2.0] [--frames N] [--scenario FILE] [--no-cstask]
//             [--hold-install-mutex] [--product NAME] [--language N] [--display WxH] [--module PATH]...
//             [--library NAME]...   (a library loaded beside the game, found by its file name)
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
//   enter_world {slot}                 loads the character of a save slot (0 when not given)
//   leave_world                        back to the title menu; the slot keeps its character
//   pick_up_check {location}           picks up the check goods of a location
//   pick_up {item, count}              picks up an item by its full item id (count 1 when not given)
//   set_flag {flag}                    the game sets an event flag (the blocks of every flag the
//                                      scenario sets exist from the start)
//   set_level {level}                  the character levels up to `level`
//   boss_healthbar {npc}               a boss's healthbar shows with that npc id (0: it goes away)
//   move {region}                      the player walks into a play region (its raw id)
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

#include <fmt/format.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/lib.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/gfx/keys.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/saves.hpp"
#include "platform/host/sim/screen.hpp"
#include "platform/os/input.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "platform/os/message_box.hpp"
#include "platform/os/modules.hpp"
#include "platform/os/named_mutex.hpp"
#include "shared/logging.hpp"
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
};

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
        auto path = shared::log_file_path();
        if (!path) return;
        std::ifstream in(*path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto end = chunk.rfind('\n');
        if (end == std::string::npos) return;
        offset_ += end + 1;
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

private:
    std::size_t offset_ = 0;
    bool info_ = false;
};

std::optional<sim::HostBuild> parse_build(std::string_view text) {
    for (auto b : sim::kAllBuilds)
        if (sim::build_name(b) == text) return b;
    return std::nullopt;
}

int usage() {
    std::fputs("usage: ks-runner --client-dir DIR [--build 2.6.2.0] [--frames N] [--scenario FILE] "
               "[--no-cstask] [--hold-install-mutex] [--product NAME] [--language N] [--display WxH]\n"
               "                 [--module PATH]... [--library NAME]...\n",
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
// flags (blocks 0 and 75 are loaded; any other is not), the goods rows of the location checks the
// scenario picks up, and the game's message tables.
class World {
public:
    World(sim::SimHost& host, const std::vector<std::uint32_t>& extra_flags)
        : host_(host), sim_(host), params_(host), game_man_(host), messages_(host),
          flags_(host, flag_blocks(extra_flags)), saves_(sim_, game_man_, &flags_) {
        messages_.load(10, vanilla_messages("Goods"));
        messages_.load(24, vanilla_messages("About goods"));
        // Every slot holds a character an hour into its play time when the runner starts.
        for (std::uint32_t slot = 0; slot < 10; ++slot) {
            sim::SimSaves::SavedCharacter character;
            character.play_time_ms = 3'600'000;
            saves_.put(slot, std::move(character));
        }
    }
    // The blocks the game has loaded at start, and those of the flags the scenario sets.
    static std::vector<sim::FlagBlock> flag_blocks(const std::vector<std::uint32_t>& flags) {
        std::vector<sim::FlagBlock> blocks{{0}, {1}, {3}, {7}, {75}, {20010}, {2050480}};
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
    // The goods row that stands for `location` (made when the scenario first names it), as a
    // full item id.
    std::uint32_t check_goods(std::int64_t location) {
        auto [it, added] = check_rows_.try_emplace(location, 3780001u + static_cast<std::uint32_t>(check_rows_.size()));
        if (added) {
            std::vector<sim::ParamRow> rows;
            for (const auto& [loc, row] : check_rows_) {
                sim::GoodsRow goods;
                goods.location_id = static_cast<std::uint64_t>(loc);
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
    // A boss's healthbar shows (its npc id) or goes away (0); the player walks into a play region.
    void set_boss_healthbar(std::uint32_t npc) { sim_.set_boss_fight_word(npc); }
    void move_to(std::uint32_t play_region) { sim_.set_play_region(play_region); }

private:
    sim::SimHost& host_;
    sim::SimWorld sim_;
    sim::ParamRepository params_;
    sim::SimGameMan game_man_;
    sim::MessageRepository messages_;
    sim::EventFlagMan flags_;  // the character's flags; the save slots keep them
    sim::SimSaves saves_;
    sim::SimScreen screen_{sim_.host()};
    std::map<std::int64_t, std::uint32_t> check_rows_;
};

struct Step {
    std::string action;
    int frames = 0;
    std::int64_t location = 0;
    std::uint32_t grace = 0;
    std::uint32_t slot = 0;
    std::uint32_t runes = 0;
    std::uint32_t item = 0;   // pick_up
    std::uint32_t count = 1;  // pick_up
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
    std::uint32_t npc = 0;     // boss_healthbar: the shown healthbar's npc id (0: none)
    std::uint32_t region = 0;  // move: the play region the player walks into
};

// The world steps of the goal and boss-fight scenarios.
void run_world_step(World& world, const Step& step) {
    if (step.action == "boss_healthbar") {
        world.set_boss_healthbar(step.npc);
        fmt::print("runner: boss healthbar {}\n", step.npc == 0 ? std::string("gone") : fmt::format("npc {}", step.npc));
    } else if (step.action == "move") {
        world.move_to(step.region);
        fmt::print("runner: the player walks into play region {}\n", step.region);
    }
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
    const fs::path temporary = dir / "tyconfig.json.edit";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << boost::json::serialize(file) << "\n";
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

// The keys a scenario can press, by name.
std::optional<int> key_code(std::string_view name) {
    namespace keys = platform::gfx::keys;
    if (name == "Enter") return keys::kEnter;
    if (name == "Escape") return keys::kEscape;
    if (name == "Insert") return keys::kInsert;
    if (name == "F5") return keys::kF5;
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
        step.npc = u32_or_zero("npc");
        step.region = u32_or_zero("region");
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
        steps.push_back(step);
    }
    return steps;
}

}  // namespace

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
        } else if (a == "--library") {
            auto v = next();
            if (!v) return usage();
            opt.libraries.push_back(*v);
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
    RunnerModules modules(std::move(module_paths));
    platform::os::set_module_system(&modules);
    for (const auto& library : opt.libraries) platform::os::input::devices().set_module_loaded(library, true);
    platform::os::set_named_mutex_folder(opt.client_dir / ".mutex");
    if (opt.cstask) host.set_singleton("CSTask", host.arena().allocate(0x100));
    std::vector<std::uint32_t> scenario_flags;
    for (const auto& step : steps) {
        if (step.action == "set_flag") scenario_flags.push_back(step.flag);
    }
    World world(host, scenario_flags);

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
    platform::gfx::HeadlessRenderer renderer(platform::gfx::graphics_hook(), render_options);
    renderer.start();

    // The mod loader loads the library on this thread.
    LogEcho echo(opt.client_dir / "log" /
                 shared::logging::log_file_name(std::chrono::system_clock::now()));
    DllMain(nullptr, kestrune_tessary::kProcessAttach, nullptr);
    echo.poll();

    // The game's task thread: one simulated frame at a time, paced so that the other threads run.
    auto run_frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            world.advance_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (i % 16 == 0) echo.poll();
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
    if (steps.empty()) steps.push_back(Step{"wait", opt.frames});
    // The overlay state the "command" action submits lines with.
    shared::overlay::Overlay console;
    for (const auto& step : steps) {
        if (std::getenv("KS_RUNNER_TRACE")) fmt::print("runner: step {} at overlay frame {}\n", step.action, renderer.frame_count());
        if (step.action == "wait") {
            run_frames(step.frames);
        } else if (step.action == "enter_world") {
            world.enter(step.slot);
            fmt::print("runner: entered the world with the character of save slot {}\n", step.slot);
        } else if (step.action == "leave_world") {
            world.leave();
            fmt::print("runner: left to the title menu\n");
        } else if (step.action == "edit_config") {
            if (!edit_config(opt.client_dir, step.edits)) {
                fmt::print(stderr, "ks-runner: could not edit tyconfig.json\n");
                return 2;
            }
            fmt::print("runner: edited tyconfig.json\n");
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
        } else if (step.action == "boss_healthbar" || step.action == "move") {
            run_world_step(world, step);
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
        } else if (step.action == "kill_player") {
            world.kill_player();
            fmt::print("runner: the player died\n");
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
            auto frame = renderer.last_frame();
            const auto* window = frame.find_window(step.window);
            auto at = window ? window->locate(step.text) : std::nullopt;
            if (!at) {
                fmt::print(stderr, "ks-runner: no \"{}\" in overlay window \"{}\" to click\n", step.text, step.window);
                return 1;
            }
            renderer.mouse_move(at->x, at->y);
            renderer.click();
            overlay_frames(3);
        } else if (step.action == "type") {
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
    std::fflush(stdout);
    // The client has no unload path; the process ends with its threads still parked.
    std::_Exit(0);
}
