// What one frame of the client costs the game: the whole client in the simulated host (session
// state, connection driver and core tick, run by the host's task system once per simulated frame)
// against the test server fixture, started as its own process so that this process's memory is
// the client's and the simulated game's alone.
//
//   bench_frame_cost [--out DIR] [--items N] [--package-mb M] [--idle-frames N] [--pace-ms X]
//                    [--fragment BYTES] [--fixture PATH] [--runs N]
//                    [--scenario items|package-cold|package-warm|large-seed|flags [--cache DIR] [--room FILE]]
//
// Without --scenario it runs every scenario N times (3), in rounds, each run in a child process of
// its own (the client keeps process-wide state, and peak memory must be one run's), and gives each
// scenario's verdict on its median run:
//   items          a fresh character receives N items: connect at the title screen, enter the
//                  world, the 10 s in-world hold, the sync, then idle frames in the world
//   package-cold   a data package of M MB arrives, in WebSocket fragments, with an empty cache
//   package-warm   the same room again, the package now read from the cache the cold run wrote
//   large-seed     the slot-data application of a seed with 20,000 locations and 5,000 check lots
//   flags          5,000 flag-guarded locations in 250 sweep groups, found ten a second
// Per frame it records the task's wall and CPU time, the phase, the received-items stream length,
// the grant cursor, the page faults the frame took, the messages its poll took and its three
// dearest steps (DIR/<scenario>/run-K/frames.csv); every frame over 2 ms is listed with what it
// did, and the spikes of all runs are compared by where they fell. The client's own log is in
// DIR/<scenario>/run-K/.

#include <fmt/format.h>

#include <boost/json.hpp>

#include "bench/game_frame.hpp"
#include "bench/process_figures.hpp"
#include "bench/run_figures.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks_base/config_address.hpp"
#include "bench/fixture_process.hpp"
#include "bench/fixture_session.hpp"
#include "bench/workload.hpp"
#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/lib.hpp"
#include "platform/host/sim/equipment.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/shop.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/weapons.hpp"
#include "platform/host/sim/world.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "shared/frame_trace.hpp"
#include "shared/logging.hpp"
#include "tessary_rs/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace sim = platform::host::sim;
namespace tc = tessary_rs::client;
using Ms = std::chrono::duration<double, std::milli>;

struct Options {
    fs::path out = "bench-out";
    std::string scenario;  // empty: all, each in a child
    std::size_t items = 20'000;
    std::size_t package_mb = 20;
    int idle_frames = 600;
    int sync_frame_cap = 1800;
    double pace_ms = 1000.0 / 60.0;
    std::size_t fragment = std::size_t{1} << 20;
    fs::path fixture = KS_FIXTURE_PROGRAM;
    fs::path cache;  // the data-package cache folder
    fs::path room;   // the room file the fixture serves; written here when not given
    std::size_t flag_locations = 5'000;
    std::size_t flag_groups = 250;
    int runs = 3;  // of every scenario; the verdict is the median run's
    std::string between = "game";  // what the game's thread does between frames (bench/game_frame.hpp)
};

constexpr double kBudgetMs = 1000.0 / 60.0;
constexpr std::int64_t kFirstItem = 1'000'000;
constexpr std::int64_t kFirstLocation = 2'000'000;
constexpr std::size_t kDistinctItems = 64;
constexpr std::uint32_t kFirstGoodsRow = 4000;

// --- memory ----------------------------------------------------------------------------------------

using bench::resident_mib;

// --- the fixture process ---------------------------------------------------------------------------

using bench::FixtureProcess;

// --- rooms -----------------------------------------------------------------------------------------

json::value tarn_slot_data() {
    json::object map;
    for (std::size_t k = 0; k < kDistinctItems; ++k) {
        map[std::to_string(kFirstItem + static_cast<std::int64_t>(k))] = 0x40000000u | (kFirstGoodsRow + k);
    }
    return json::object{
        {"tyIdsToItemIds", std::move(map)},
        {"locationFlags", json::object{{"9001", 7000}}},
        {"regionOpenFlags", json::object{{"Fenmarch", 8000}}},
        {"options", json::object{{"death_link", 0}, {"enable_dlc", true}, {"no_weapon_requirements", 0},
                                 {"completion_scaling", false}, {"completion_scaling_floor", 0.5},
                                 {"global_lothewood_blessing", 0}, {"auto_upgrade", 0},
                                 {"flatten_regular_upgrades", 0}}},
        {"startRegion", "Fenmarch"},
        {"goalLocations", json::array{9001}},
        {"profile", "greenfield"},
        {"versions", "contract/189fbb37 tyworld/1.0.0"}};
}

// Tarn (slot 1) plays Kestrune; Wren (slot 2) plays Lanternfall and has found `items` items for
// Tarn, which the server holds for Tarn from the start: a fresh character's first connection.
json::object items_room(std::size_t items) {
    json::object kestrune_items;
    for (std::size_t k = 0; k < kDistinctItems; ++k) {
        kestrune_items[fmt::format("{} {}", bench::kThings[k % bench::kThings.size()], k)] =
            kFirstItem + static_cast<std::int64_t>(k);
    }
    json::object wren_locations;
    json::array start_items;
    for (std::size_t i = 0; i < items; ++i) {
        const auto location = kFirstLocation + static_cast<std::int64_t>(i);
        wren_locations[fmt::format("{} - {} {}", bench::kPlaces[i % bench::kPlaces.size()],
                                   bench::kSpots[(i / 7) % bench::kSpots.size()], i)] = location;
        start_items.push_back(json::object{{"item", kFirstItem + static_cast<std::int64_t>(i % kDistinctItems)},
                                           {"location", location},
                                           {"player", 2},
                                           {"flags", i % 5 == 0 ? 1 : 0}});
    }
    return json::object{
        {"seed_name", "BenchSeed"},
        {"games", json::object{{"Kestrune", json::object{{"item_name_to_id", std::move(kestrune_items)},
                                                         {"location_name_to_id", json::object{{"Chapel - Chest", 9001}}}}},
                               {"Lanternfall", json::object{{"item_name_to_id", json::object{{"Lantern Oil", 5001}}},
                                                            {"location_name_to_id", std::move(wren_locations)}}}}},
        {"players", json::array{json::object{{"slot", 1}, {"team", 0}, {"name", "Tarn"}, {"game", "Kestrune"},
                                             {"slot_data", tarn_slot_data()}, {"locations", json::object{}},
                                             {"start_items", std::move(start_items)}},
                                json::object{{"slot", 2}, {"team", 0}, {"name", "Wren"}, {"game", "Lanternfall"},
                                             {"slot_data", json::object{}}, {"locations", json::object{}}}}}};
}

// A large seed for the slot-data application: 20,000 locations found by flag, each holding an item
// (every third one Wren's), 5,000 check lots (blanked and repointed on both lot tables), rolls,
// shop tables and the suppressor's item flags.
json::object large_seed_room() {
    constexpr std::size_t kLocations = 20'000;
    constexpr std::size_t kLots = 5'000;
    auto slot = tarn_slot_data().as_object();
    json::object flags;
    json::object locations;
    json::object item_flags;
    json::array surface;
    json::object placed;
    for (std::size_t i = 0; i < kLocations; ++i) {
        const auto location = kFirstLocation + static_cast<std::int64_t>(i);
        flags[std::to_string(location)] = 1'000'000 + i;
        placed[std::to_string(location)] =
            i % 3 == 2 ? json::object{{"item", 5001}, {"player", 2}, {"flags", 0}}
                       : json::object{{"item", kFirstItem + static_cast<std::int64_t>(i % kDistinctItems)},
                                      {"player", 1},
                                      {"flags", i % 5 == 0 ? 1 : 0}};
        locations[fmt::format("{} - {} {}", bench::kPlaces[i % bench::kPlaces.size()],
                              bench::kSpots[(i / 7) % bench::kSpots.size()], i)] = location;
        if (i % 4 == 0) surface.push_back(location);
        if (i % 10 == 0) item_flags[std::to_string(2'000'000 + i)] = json::array{1'000'000 + i};
    }
    json::object lists[4];
    for (std::size_t i = 0; i < kLots; ++i) lists[i % 4][std::to_string(10'000 + i)] = json::array{1, 2};
    json::object drops;
    json::object stock;
    for (std::size_t i = 0; i < 1'000; ++i) {
        drops[std::to_string(400'000 + i)] = json::array{1, 3000 + i, 2, 4000 + i};
        stock[std::to_string(100'000 + i)] = json::array{5000 + i, 3, 100};
    }
    slot["locationFlags"] = std::move(flags);
    slot["checkLotBlankMap"] = std::move(lists[0]);
    slot["checkLotBlankEnemy"] = std::move(lists[1]);
    slot["checkLotZeroMap"] = std::move(lists[2]);
    slot["checkLotZeroEnemy"] = std::move(lists[3]);
    slot["tyPlaceholderGoods"] = 9999;
    slot["checkItemFlags"] = std::move(item_flags);
    slot["enemyDropRoll"] = std::move(drops);
    slot["shopInfiniteStock"] = std::move(stock);
    slot["progressionSurfaceLocations"] = std::move(surface);
    auto room = items_room(0);
    auto& tarn = room["players"].as_array()[0].as_object();
    tarn["slot_data"] = std::move(slot);
    tarn["locations"] = std::move(placed);
    room["games"].as_object()["Kestrune"].as_object()["location_name_to_id"] = std::move(locations);
    return room;
}

// Tarn's own game has a data package of about `mb` MB.
json::object package_room(std::size_t mb) {
    return json::object{
        {"seed_name", "BenchPackageSeed"},
        {"games", json::object{{"Kestrune", bench::name_tables(mb << 20)}}},
        {"players", json::array{json::object{{"slot", 1}, {"team", 0}, {"name", "Tarn"}, {"game", "Kestrune"},
                                             {"slot_data", tarn_slot_data()}, {"locations", json::object{}}}}}};
}

// Tarn's own seed guards `locations` locations by event flags and sweeps them in `groups` groups.
constexpr std::int64_t kFirstFlagLocation = 3'000'000;
constexpr std::uint32_t kFirstLocationFlag = 1'000'000;
constexpr std::uint32_t kFirstTriggerFlag = 2'000'000;

json::object flags_room(std::size_t locations, std::size_t groups) {
    json::object names;
    json::object placed;
    json::object location_flags;
    json::object sweeps;
    for (std::size_t i = 0; i < locations; ++i) {
        const auto id = kFirstFlagLocation + static_cast<std::int64_t>(i);
        const auto flag = kFirstLocationFlag + static_cast<std::uint32_t>(i);
        names[fmt::format("{} :: {} - Spot {} [f{}]", bench::kPlaces[i % bench::kPlaces.size()],
                          bench::kSpots[(i / 7) % bench::kSpots.size()], i, flag)] = id;
        placed[std::to_string(id)] = json::object{{"item", kFirstItem}, {"player", 1}, {"flags", 0}};
        location_flags[std::to_string(id)] = flag;
    }
    for (std::size_t g = 0; g < groups; ++g) {
        json::array members;
        for (std::size_t i = g; i < locations; i += groups) members.push_back(kFirstFlagLocation + static_cast<std::int64_t>(i));
        sweeps[std::to_string(kFirstTriggerFlag + g)] = std::move(members);
    }
    auto slot = tarn_slot_data().as_object();
    slot["locationFlags"] = std::move(location_flags);
    slot["dungeonSweepFlags"] = std::move(sweeps);
    return json::object{
        {"seed_name", "BenchFlagSeed"},
        {"games", json::object{{"Kestrune", json::object{{"item_name_to_id", json::object{{"Copper Flask", kFirstItem}}},
                                                         {"location_name_to_id", std::move(names)}}}}},
        {"players", json::array{json::object{{"slot", 1}, {"team", 0}, {"name", "Tarn"}, {"game", "Kestrune"},
                                             {"slot_data", std::move(slot)}, {"locations", std::move(placed)}}}}};
}

// --- frames ----------------------------------------------------------------------------------------

struct FrameRecord {
    std::uint64_t frame = 0;
    double ms = 0;
    // The frame's CPU time on the thread that ran it: what is left of `ms` was spent off the CPU
    // (preempted, or waiting).
    double cpu_ms = 0;
    std::string phase;
    std::size_t stream = 0;
    std::int64_t granted = 0;
    // What the frame did: the page faults the task thread took in it, the messages the
    // connection's poll took, and its three dearest steps (the driver's and the core tick's
    // phases, from the frame trace).
    long minor_faults = 0;
    long major_faults = 0;
    // Context switches of the task thread in the frame: a voluntary one is a wait (a lock, a
    // wake-up, I/O), an involuntary one the kernel giving the core to another thread.
    long waits = 0;
    long preemptions = 0;
    std::size_t events = 0;
    struct Step {
        std::string_view name;
        double ms = 0;
    };
    std::array<Step, 3> dearest{};

    // Off the CPU without waiting: the kernel gave the core to another thread (a preemption), or
    // the host took the guest's core away (no switch at all, and the thread's CPU clock stood).
    bool taken_away() const { return waits == 0 && cpu_ms < ms - kTakenAwayMs; }
    // The frame's time as the goals count it: what the client ran, its CPU time, unless the frame
    // waited (a lock, a wake-up, I/O), which is the client's own doing and counts whole.
    double counted_ms() const { return waits > 0 ? ms : std::min(ms, cpu_ms); }
    // Why a frame took long: it waited, it was preempted, the host took the core, or it ran that
    // long on the CPU.
    std::string_view cause() const {
        if (waits > 0) return "waited";
        if (!taken_away()) return "on the CPU";
        return preemptions > 0 ? "preempted" : "the host took the core";
    }
    // Off the CPU for less than this is the clocks' own difference, not a machine's doing.
    static constexpr double kTakenAwayMs = 0.05;
};

struct Stats {
    std::size_t n = 0;
    double median = 0, p99 = 0, max = 0, mean = 0, total = 0;
    std::size_t over_budget = 0;
};

Stats stats_of(std::vector<double> ms) {
    Stats s;
    s.n = ms.size();
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = ms.back();
    for (double v : ms) {
        s.total += v;
        if (v > kBudgetMs) ++s.over_budget;
    }
    s.mean = s.total / static_cast<double>(ms.size());
    return s;
}

using bench::thread_cpu_ms;

// The simulated game with the client loaded into it, and the frame loop that times the task.
class Session {
public:
    Session(const Options& opt, const std::string& url, const fs::path& dir) : opt_(opt) {
        host_.install();
        host_.set_singleton("CSTask", host_.arena().allocate(0x100));
        std::vector<sim::ParamRow> rows;
        for (std::uint32_t k = 0; k < kDistinctItems; ++k) rows.push_back(sim::GoodsRow{}.row(kFirstGoodsRow + k));
        params_.load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows)));
        // The game always has its weapon and merchant tables loaded; without them the passes that
        // read them would retry and warn every frame, a cost no player's frame carries.
        params_.load(sim::holder::EquipParamWeapon, sim::weapon_table({sim::weapon_type_row(sim::equip::kUnarmedRow, 33)}));
        params_.load(sim::holder::EquipParamProtector, sim::protector_table({sim::protector_row(10000, 0)}));
        params_.load(sim::holder::EquipParamAccessory, sim::accessory_table({sim::accessory_row(1000)}));
        params_.load(sim::holder::EquipParamGem, sim::ParamTable{"EQUIP_PARAM_GEM_ST", 0x60, sim::DescriptorLayout::Wide24At40,
                                                                 {sim::RowBytes(0x60).row(10)}});
        {
            sim::ShopLineupRow ware;
            ware.equip_id = static_cast<std::int32_t>(kFirstGoodsRow);
            ware.equip_type = 3;
            ware.value = 100;
            ware.sell_quantity = -1;
            params_.load(sim::holder::ShopLineupParam, sim::shop_lineup_table({ware.row(100000)}));
        }

        kestrune_tessary::install_game_services();
        shared::config::RawConfig config;
        config.url = url;
        config.slot = "Tarn";
        auto built = bench::Session::create(host_.fake_clock(), services(config));
        if (!built) {
            fmt::print(stderr, "bench: the session state could not be built\n");
            std::exit(1);
        }
        core_ = built->get();
        shared::frame_trace::install(&trace_);
        core_->save.save_directory = dir / "save";
        fs::create_directories(*core_->save.save_directory);
        handle_ = shared::CoreHandle(std::move(*built));
        if (auto registered = kestrune_tessary::game::register_frame_task(handle_); !registered) {
            fmt::print(stderr, "bench: the frame task was not registered: {}\n", registered.error());
            std::exit(1);
        }
    }

    sim::SimWorld& world() { return world_; }
    // The game's event flags, in these blocks.
    sim::EventFlagMan& install_flags(std::vector<sim::FlagBlock> blocks) {
        flags_.emplace(host_, std::move(blocks));
        return *flags_;
    }

    // A character just created in save slot 1 enters the world (a minute of play time: fresh).
    void enter_world() {
        world_.load_character();
        game_man_.set_save_slot(1);
        sim::set_play_time(world_, 60'000);
    }
    bench::Session& core() { return *core_; }

    std::size_t stream() {
        auto* client = core_->driver.connected_client();
        return client ? client->received_items.size() : 0;
    }

    // Whether the driver held the core tick in the frame that just ran.
    bool held_last_frame() {
        const auto& since = core_->driver.in_world_since;
        if (!since) return false;
        const auto task_time = host_.fake_clock().now() - std::chrono::microseconds(16'667);
        return std::chrono::duration_cast<std::chrono::seconds>(task_time - *since).count() < 10;
    }

    // One frame: the host's task system runs the client's task; paced to the frame period. The
    // fault counts are read outside the timed stretch, the trace's stamps inside it.
    const FrameRecord& frame(const std::string& phase) {
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        trace_.begin();
        const double cpu_start = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        world_.advance_frames(1);
        const auto end = std::chrono::steady_clock::now();
        const double cpu = thread_cpu_ms() - cpu_start;
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        FrameRecord record{host_.frame(), Ms(end - start).count(), cpu, phase, stream(), core_->receive.granted_through};
        record.minor_faults = after.ru_minflt - before.ru_minflt;
        record.major_faults = after.ru_majflt - before.ru_majflt;
        record.waits = after.ru_nvcsw - before.ru_nvcsw;
        record.preemptions = after.ru_nivcsw - before.ru_nivcsw;
        for (std::size_t i = 0; i < trace_.counts(); ++i) {
            if (trace_.count_at(i).what == "events polled") record.events = trace_.count_at(i).units;
        }
        auto keep = [&](std::string_view name, double ms) {
            auto& d = record.dearest;
            auto at = std::find_if(d.begin(), d.end(), [&](const FrameRecord::Step& step) { return ms > step.ms; });
            if (at == d.end()) return;
            std::move_backward(at, d.end() - 1, d.end());
            *at = FrameRecord::Step{name, ms};
        };
        auto from = start;
        for (std::size_t i = 0; i < trace_.marks(); ++i) {
            const auto& m = trace_.mark_at(i);
            keep(m.step, Ms(m.ended - from).count());
            from = m.ended;
        }
        keep("after the last step", Ms(end - from).count());
        frames_.push_back(std::move(record));
        const auto next = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ms(opt_.pace_ms));
        if (next > end) game_frame_.until(next);
        return frames_.back();
    }

    // Frames in `phase` until `done` holds after a frame; false when `cap` frames passed first.
    bool frames_until(const std::string& phase, int cap, const std::function<bool()>& done) {
        for (int i = 0; i < cap; ++i) {
            frame(phase);
            if (done()) return true;
        }
        return false;
    }

    const std::vector<FrameRecord>& frames() const { return frames_; }
    void rename_last(const std::string& phase) { frames_.back().phase = phase; }

private:
    shared::core::DriverServices services(shared::config::RawConfig file) {
        shared::core::DriverServices s;
        s.load_config = [file]() -> std::expected<shared::config::RawConfig, ks_base::Error> { return file; };
        s.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
        s.start_connection = [this](std::optional<tessary_rs::InternedText> game,
                                    const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
            if (!ks_base::config::normalise_url(settings.url) || settings.slot.empty()) return std::nullopt;
            tc::ConnectionInputs in;
            in.url = settings.url;
            in.cache_dir = opt_.cache;
            in.name = tessary_rs::intern(settings.slot);
            in.game = game;
            return tc::connect_with(std::move(in), tc::socket_connector(), host_.clock());
        };
        return s;
    }

    const Options& opt_;
    bench::GameFrame game_frame_{bench::GameFrame::sleeps(opt_.between)};
    sim::SimHost host_;
    sim::SimWorld world_{host_, sim::SimWorld::Options{.inventory_capacity = 2048}};
    sim::ParamRepository params_{host_};
    sim::SimGameMan game_man_{host_};
    std::optional<sim::EventFlagMan> flags_;
    shared::CoreHandle handle_;
    bench::Session* core_ = nullptr;
    std::vector<FrameRecord> frames_;
    shared::frame_trace::Recorder trace_;
};

// --- reporting -------------------------------------------------------------------------------------

// What a frame did, in one line: its wall and CPU time, the page faults it took, the work it
// handled and its dearest steps.
std::string frame_detail(const FrameRecord& f) {
    std::string steps;
    for (const auto& step : f.dearest) {
        if (step.name.empty()) continue;
        steps += fmt::format("{}{} {:.3f}", steps.empty() ? "" : ", ", step.name, step.ms);
    }
    return fmt::format("frame {} in \"{}\": {:.3f} ms, {:.3f} ms of it on the CPU ({}: {} wait(s), {} "
                       "preemption(s)); {} page fault(s) ({} major); {} event(s) polled, stream {}, grant cursor {}; "
                       "dearest steps (ms): {}",
                       f.frame, f.phase, f.ms, f.cpu_ms, f.cause(), f.waits, f.preemptions,
                       f.minor_faults + f.major_faults, f.major_faults, f.events, f.stream, f.granted, steps);
}

using bench::load_average;

using bench::RunFigures;

class Report {
public:
    void line(std::string text) { lines_.push_back(std::move(text)); }

    void phases(const std::vector<FrameRecord>& frames) {
        std::vector<std::string> order;
        std::map<std::string, std::vector<double>> by_phase;
        std::map<std::string, std::vector<double>> cpu_by_phase;
        std::vector<double> all;
        std::vector<double> all_cpu;
        for (const auto& f : frames) {
            if (!by_phase.contains(f.phase)) order.push_back(f.phase);
            by_phase[f.phase].push_back(f.ms);
            cpu_by_phase[f.phase].push_back(f.cpu_ms);
            all.push_back(f.ms);
            all_cpu.push_back(f.cpu_ms);
        }
        // The CPU columns are the task thread's own CPU time: the difference to the wall-clock
        // columns is time the frame spent off the CPU.
        line(fmt::format("  {:<34} {:>6} {:>9} {:>9} {:>9} {:>9} {:>7} {:>9} {:>9}", "phase (task ms per frame)",
                         "frames", "median", "p99", "max", "total", ">16.7", "cpu med", "cpu max"));
        auto row = [&](const std::string& name, const Stats& s, const Stats& cpu) {
            line(fmt::format("  {:<34} {:>6} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.1f} {:>7} {:>9.3f} {:>9.3f}", name, s.n,
                             s.median, s.p99, s.max, s.total, s.over_budget, cpu.median, cpu.max));
        };
        for (const auto& p : order) row(p, stats_of(by_phase[p]), stats_of(cpu_by_phase[p]));
        row("whole run", stats_of(all), stats_of(all_cpu));
        // The goals count what the client ran: a frame that did not wait at its CPU time, the rest
        // being other threads' or the host's.
        std::vector<double> counted;
        preempted_ = 0;
        for (const auto& f : frames) {
            counted.push_back(f.counted_ms());
            preempted_ += f.taken_away();
        }
        whole_ = stats_of(counted);
        wall_max_ = stats_of(all).max;
        line(fmt::format("  counted (a frame that did not wait at its CPU time): {} frame(s) the machine took the CPU "
                         "from; p99 {:.3f} ms, max {:.3f} ms (wall p99 {:.3f}, max {:.3f})",
                         preempted_, whole_.p99, whole_.max, stats_of(all).p99, wall_max_));
        std::vector<const FrameRecord*> worst;
        for (const auto& f : frames) worst.push_back(&f);
        std::sort(worst.begin(), worst.end(), [](auto* a, auto* b) { return a->ms > b->ms; });
        worst.resize(std::min<std::size_t>(worst.size(), 3));
        for (const auto* f : worst) line("  slowest: " + frame_detail(*f));
        // Every frame over the limit, with what it did: one that comes back at the same step in
        // another run is the client's, one alone is the machine's (see run_all).
        spikes_.clear();
        for (const auto& f : frames) {
            if (f.ms <= RunFigures::kMaxFrameMs) continue;
            line(fmt::format("  over {:.0f} ms: {}", RunFigures::kMaxFrameMs, frame_detail(f)));
            spikes_.push_back(f);
        }
        if (spikes_.empty()) line(fmt::format("  over {:.0f} ms: none", RunFigures::kMaxFrameMs));
    }

    // The run's figures against the goals: no task frame over 2 ms, p99 under 0.25 ms, and for a
    // package scenario peak memory at most 3 times the package above the start. The verdict line
    // itself is the parent's, on the median of the scenario's runs.
    void figures(const std::string& scenario, std::optional<std::pair<double, double>> memory_mib = std::nullopt) {
        figures_.finished = true;
        figures_.max_ms = whole_.max;
        figures_.p99_ms = whole_.p99;
        figures_.wall_max_ms = wall_max_;
        figures_.preempted = preempted_;
        figures_.load = load_average();
        if (memory_mib) {
            figures_.grown_mib = memory_mib->first;
            figures_.limit_mib = memory_mib->second;
        }
        line(fmt::format("this run of {}: {}: {}", scenario, figures_.text(), figures_.met() ? "met" : "not met"));
    }

    void write(const fs::path& dir) const {
        std::ofstream out(dir / "summary.txt", std::ios::trunc);
        for (const auto& l : lines_) out << l << '\n';
        if (figures_.finished) figures_.write(dir / "figures.txt");
        // The spikes for the comparison across runs: where each was (the scenario's phase and
        // its dearest step) and what it cost.
        std::ofstream csv(dir / "spikes.csv", std::ios::trunc);
        csv << "frame,task_ms,task_cpu_ms,phase,dearest_step,dearest_ms,page_faults,cause\n";
        for (const auto& f : spikes_) {
            csv << fmt::format("{},{:.4f},{:.4f},\"{}\",\"{}\",{:.4f},{},{}\n", f.frame, f.ms, f.cpu_ms, f.phase,
                               f.dearest[0].name, f.dearest[0].ms, f.minor_faults + f.major_faults, f.cause());
        }
    }

private:
    std::vector<std::string> lines_;
    Stats whole_;  // the counted times
    double wall_max_ = 0;
    std::size_t preempted_ = 0;
    RunFigures figures_;
    std::vector<FrameRecord> spikes_;  // copies: the session's frames are gone when the report is written
};

void write_csv(const fs::path& file, const std::vector<FrameRecord>& frames) {
    std::ofstream out(file, std::ios::trunc);
    out << "frame,task_ms,task_cpu_ms,phase,stream,grant_cursor,minor_faults,major_faults,waits,preemptions,events,"
           "step1,step1_ms,step2,step2_ms,step3,step3_ms\n";
    for (const auto& f : frames) {
        out << fmt::format("{},{:.4f},{:.4f},{},{},{},{},{},{},{},{}", f.frame, f.ms, f.cpu_ms, f.phase, f.stream,
                           f.granted, f.minor_faults, f.major_faults, f.waits, f.preemptions, f.events);
        for (const auto& step : f.dearest) out << fmt::format(",\"{}\",{:.4f}", step.name, step.ms);
        out << '\n';
    }
}

std::size_t inventory_total(sim::SimWorld& world) {
    std::size_t n = 0;
    for (std::uint32_t k = 0; k < kDistinctItems; ++k) n += world.inventory().held(0x40000000u | (kFirstGoodsRow + k));
    return n;
}

// --- scenarios -------------------------------------------------------------------------------------

int run_items(const Options& opt, const std::string& url, Report& report) {
    Session s(opt, url, opt.out);
    // The event flag manager of a game in the world, with the blocks of the slot's location and
    // region flags and of the map flags the client sets at the start.
    s.install_flags({{7}, {8}, {82}});
    const auto [rss0, hwm0] = resident_mib();
    const std::size_t n = opt.items;

    // At the title screen: the client connects and reads the whole received-items stream.
    const bool received = s.frames_until("title: connect + receive", 6000, [&] { return s.stream() >= n; });
    s.frames_until("title: after receive", 60, [] { return false; });

    // A fresh character enters the world: the driver holds the tick for 10 s, then the sync.
    s.enter_world();
    s.frame("world: 10 s hold");
    while (s.held_last_frame()) s.frame("world: 10 s hold");
    s.rename_last("world: sync");  // the frame that ended the hold ran the tick
    bool synced = s.core().receive.granted_through >= static_cast<std::int64_t>(n);
    if (!synced) {
        synced = s.frames_until("world: sync", opt.sync_frame_cap,
                                [&] { return s.core().receive.granted_through >= static_cast<std::int64_t>(n); });
    }
    const auto [rss_sync, hwm_sync] = resident_mib();
    s.frames_until("world: idle after sync", opt.idle_frames, [] { return false; });
    const auto [rss_end, hwm_end] = resident_mib();

    std::size_t grant_frames = 0;
    std::int64_t most_in_one = 0;
    std::int64_t before = 0;
    for (const auto& f : s.frames()) {
        if (f.granted > before) {
            ++grant_frames;
            most_in_one = std::max(most_in_one, f.granted - before);
        }
        before = f.granted;
    }
    const auto& core = s.core();
    report.line(fmt::format("scenario items: {} received items to a fresh character", n));
    report.line(fmt::format("  stream read at the title: {} ({} items); slot data applied: {}{}", received ? "yes" : "NO",
                            s.stream(), core.seed.slot_data_applied ? "yes" : "no",
                            core.seed.seed_refusal ? fmt::format(" (refused: {})", *core.seed.seed_refusal) : ""));
    report.line(fmt::format("  grant cursor {} of {}{}; {} item(s) in the inventory; cursor moved in {} frame(s), "
                            "at most {} item(s) in one frame",
                            core.receive.granted_through, n, synced ? "" : " -- SYNC NOT FINISHED (cap reached)",
                            inventory_total(s.world()), grant_frames, most_in_one));
    report.line(fmt::format("  delivery: {}", core.receive.granted_through > 0
                                                  ? "the core tick's item phase, one grant_item per item (RECONCILE_APPLY=none)"
                                                  : "nothing granted in this build"));
    report.line(fmt::format("  resident memory: {:.1f} MiB before connecting; peak {:.1f} MiB through the sync "
                            "(now {:.1f}); peak {:.1f} MiB at the end",
                            rss0, hwm_sync, rss_sync, hwm_end));
    (void)hwm0;
    (void)rss_end;
    report.phases(s.frames());
    report.figures("items");
    write_csv(opt.out / "frames.csv", s.frames());
    return 0;
}

int run_package(const Options& opt, const std::string& url, Report& report, bool warm) {
    Session s(opt, url, opt.out);
    const auto [rss0, hwm0] = resident_mib();
    const std::string phase = warm ? "title: connect (warm cache)" : "title: connect (cold cache)";
    const bool connected = s.frames_until(phase, 12000, [&] { return s.core().driver.connected(); });
    s.frames_until("title: after connect", 120, [] { return false; });
    const auto [rss1, hwm1] = resident_mib();

    std::size_t connect_frames = 0;
    for (const auto& f : s.frames()) connect_frames += f.phase == phase;
    report.line(fmt::format("scenario package-{}: a {} MB data package, {} cache, sent in {} byte fragments",
                            warm ? "warm" : "cold", opt.package_mb, warm ? "warm" : "cold", opt.fragment));
    report.line(fmt::format("  connected: {} after {} frame(s); cache folder {}", connected ? "yes" : "NO",
                            connect_frames, opt.cache.string()));
    report.line(fmt::format("  resident memory: {:.1f} MiB before connecting; peak {:.1f} MiB (now {:.1f})", rss0,
                            hwm1, rss1));
    (void)hwm0;
    report.phases(s.frames());
    const double package_mib = static_cast<double>(opt.package_mb);  // the room is built to this many MiB
    report.figures(warm ? "package-warm" : "package-cold", std::pair{hwm1 - rss0, 3 * package_mib});
    write_csv(opt.out / "frames.csv", s.frames());
    return 0;
}

// The flag poll of a big seed: 5,000 flag-guarded locations in 250 sweep groups. Frames are named
// after whether the core tick ran its poll block in them.
int run_flags(const Options& opt, const std::string& url, Report& report) {
    Session s(opt, url, opt.out);
    std::vector<sim::FlagBlock> blocks;
    for (std::uint32_t b = kFirstLocationFlag / 1000; b <= (kFirstLocationFlag + opt.flag_locations) / 1000; ++b) {
        blocks.push_back({b});
    }
    blocks.push_back({kFirstTriggerFlag / 1000});
    blocks.push_back({82});  // the map flags the client sets at the start
    auto& flags = s.install_flags(std::move(blocks));
    const bool connected = s.frames_until("title: connect", 6000, [&] { return s.core().driver.connected(); });
    s.enter_world();
    s.frame("world: 10 s hold");
    while (s.held_last_frame()) s.frame("world: 10 s hold");
    auto polls = [&](const std::string& name, int n, const std::function<void(int)>& before) {
        for (int i = 0; i < n; ++i) {
            before(i);
            s.frame(name + ": other frames");
            if (s.core().ticks.tick_counter % 15 == 0) s.rename_last(name + ": poll frames");
        }
    };
    polls("quiet", opt.idle_frames, [](int) {});
    // Every second the player finds ten locations, and every fourth second a boss falls.
    std::size_t found = 0, fired = 0;
    polls("finds", 1800, [&](int i) {
        if (i % 60 != 0) return;
        for (int k = 0; k < 10; ++k) flags.set(kFirstLocationFlag + static_cast<std::uint32_t>(found++ % opt.flag_locations), true);
        if (i % 240 == 0) flags.set(kFirstTriggerFlag + static_cast<std::uint32_t>(fired++ % opt.flag_groups), true);
    });
    const auto* client = s.core().driver.connected_client();
    std::size_t checked = 0;
    if (client) {
        for (const auto& [id, done] : client->location_checked) checked += done;
    }
    report.line(fmt::format("scenario flags: {} flag-guarded locations in {} sweep groups; {} flags set, {} groups fired",
                            opt.flag_locations, opt.flag_groups, found, fired));
    report.line(fmt::format("  connected: {}; tables built: {}; {} location(s) checked at the end", connected ? "yes" : "NO",
                            s.core().seed.progression_targets_applied ? "yes" : "no", checked));
    report.phases(s.frames());
    report.figures("flags");
    write_csv(opt.out / "frames.csv", s.frames());
    return 0;
}

int run_large_seed(const Options& opt, const std::string& url, Report& report) {
    Session s(opt, url, opt.out);
    const bool applied =
        s.frames_until("title: connect + apply", 6000, [&] { return s.core().seed.slot_data_applied; });
    s.rename_last("title: slot-data application");
    // The connect-time scout of every location follows the application, in shares over frames.
    const bool scouted =
        s.frames_until("title: scout", 3000, [] { return kestrune_tessary::scout_proof::is_cache_ready(); });
    s.frames_until("title: after scout", 60, [] { return false; });
    report.line("scenario large-seed: the slot-data application on 20,000 locations and 5,000 check lots");
    report.line(fmt::format("  slot data applied: {}; {} location flag(s); scout cache ready: {} ({} location(s))",
                            applied ? "yes" : "NO",
                            s.core().seed.seed_config ? s.core().seed.seed_config->location_flag_map.size() : 0,
                            scouted ? "yes" : "NO", kestrune_tessary::scout_proof::cache_copy().size()));
    report.phases(s.frames());
    report.figures("large-seed");
    write_csv(opt.out / "frames.csv", s.frames());
    return 0;
}

// Building a room of this size takes far more memory than the client does with it: run_all writes
// the rooms before the scenarios start, so that a scenario's peak memory is the client's alone.
void write_room(const std::string& scenario, const Options& opt, const fs::path& file) {
    json::object room = scenario == "items"        ? items_room(opt.items)
                        : scenario == "flags"      ? flags_room(opt.flag_locations, opt.flag_groups)
                        : scenario == "large-seed" ? large_seed_room()
                                                   : package_room(opt.package_mb);
    std::ofstream(file, std::ios::trunc) << json::serialize(room);
}

int run_scenario(const Options& opt) {
    fs::create_directories(opt.out);
    // The client's log file, as the game would have it (the terminal's lines go to console.log).
    if (auto logged = shared::logging::setup_in(opt.out); !logged) {
        fmt::print(stderr, "bench: no log: {}\n", logged.error());
    }
    const fs::path room_file = opt.room.empty() ? opt.out / "room.json" : opt.room;
    if (opt.room.empty()) write_room(opt.scenario, opt, room_file);
    auto fixture = FixtureProcess::start({opt.fixture.string(), "--room", room_file.string(), "--port", "0",
                                          "--fragment", std::to_string(opt.fragment)},
                                         opt.out / "fixture.out");
    if (!fixture) {
        fmt::print(stderr, "bench: the fixture did not start (see {})\n", (opt.out / "fixture.out").string());
        return 1;
    }
    Report report;
    int rc = 2;
    if (opt.scenario == "items") rc = run_items(opt, fixture->url(), report);
    if (opt.scenario == "package-cold") rc = run_package(opt, fixture->url(), report, false);
    if (opt.scenario == "package-warm") rc = run_package(opt, fixture->url(), report, true);
    if (opt.scenario == "flags") rc = run_flags(opt, fixture->url(), report);
    if (opt.scenario == "large-seed") rc = run_large_seed(opt, fixture->url(), report);
    report.write(opt.out);
    std::fflush(stdout);
    fixture.reset();
    // The client has no unload path: its threads stay parked until the process ends.
    std::_Exit(rc);
}

// Runs one scenario in a child process with its output in `dir`; returns its exit status.
int spawn_scenario(const Options& opt, const std::string& scenario, const fs::path& dir, const fs::path& cache,
                   const fs::path& room) {
    std::vector<std::string> args = {"/proc/self/exe", "--scenario", scenario, "--out", dir.string(),
                                     "--cache", cache.string(), "--room", room.string(), "--items", std::to_string(opt.items),
                                     "--package-mb", std::to_string(opt.package_mb), "--idle-frames",
                                     std::to_string(opt.idle_frames), "--pace-ms", fmt::format("{}", opt.pace_ms),
                                     "--fragment", std::to_string(opt.fragment), "--fixture", opt.fixture.string(),
                                     "--between", opt.between};
    return bench::run_self(std::move(args), dir);
}

// A line of spikes.csv, its quoted fields unquoted.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scenario's verdict on the median of its runs, and every frame over the limit in any run,
// grouped by where it fell: the scenario's phase and the frame's dearest step. A spike that comes
// back at the same step in another run is the client's to mend; one in a single run is the
// machine's noise (the guest's host took the core, or a worker's page faults held the frame).
int report_scenario(const std::string& scenario, const std::vector<fs::path>& runs) {
    std::vector<RunFigures> figures;
    for (const auto& run : runs) figures.push_back(RunFigures::read(run / "figures.txt"));
    const std::size_t median = bench::median_run(figures);

    fmt::print("{}", text_of(runs[median] / "summary.txt"));
    fmt::print("  (the figures above are of run {} of {}, the median run; frames: {})\n", median + 1, runs.size(),
               (runs[median] / "frames.csv").string());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        fmt::print("  run {}: {}: {}\n", i + 1, figures[i].text(), figures[i].met() ? "met" : "not met");
    }
    struct Where {
        std::vector<int> runs;           // in which runs a frame at this step was over the limit
        std::vector<int> runs_on_cpu;    // ... and ran that long on the CPU
        bool waited = false;
        std::vector<std::string> frames;
    };
    std::map<std::pair<std::string, std::string>, Where> spikes;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::ifstream in(runs[i] / "spikes.csv");
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            const auto f = csv_fields(line);
            if (f.size() < 8) continue;
            auto& where = spikes[{f[3], f[4]}];
            const int run = static_cast<int>(i + 1);
            if (where.runs.empty() || where.runs.back() != run) where.runs.push_back(run);
            if (f[7] == "on the CPU" && (where.runs_on_cpu.empty() || where.runs_on_cpu.back() != run)) {
                where.runs_on_cpu.push_back(run);
            }
            where.waited = where.waited || f[7] == "waited";
            where.frames.push_back(fmt::format("run {} frame {} {} ms ({}, cpu {}, {} fault(s), step {} ms)", run, f[0],
                                               f[1], f[7], f[2], f[6], f[5]));
        }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i == median) continue;  // its own lines are in its summary above
        std::istringstream summary(text_of(runs[i] / "summary.txt"));
        for (std::string line; std::getline(summary, line);) {
            if (line.starts_with("  over ") && !line.ends_with(": none")) fmt::print("  run {}, {}\n", i + 1, line.substr(2));
        }
    }
    std::size_t recurring = 0;
    for (const auto& [key, where] : spikes) {
        // A wait on the frame is the client's wherever it falls; time on the CPU is the client's
        // when it comes back at the same step in another run, and otherwise the host's (a guest's
        // CPU clock runs on while its host has taken the core away).
        const bool recurs = where.waited || where.runs_on_cpu.size() > 1;
        recurring += recurs;
        std::string frames;
        for (const auto& f : where.frames) frames += (frames.empty() ? "" : "; ") + f;
        fmt::print("  spikes in \"{}\" at step \"{}\": {} -- {}\n", key.first, key.second, frames,
                   where.waited             ? "the frame WAITED at this step (the client's)"
                   : recurs                 ? "RECURS on the CPU at this step in more than one run (the client's)"
                   : where.runs_on_cpu.empty() ? "off the CPU without waiting (the machine's)"
                                               : "on the CPU in one run only (the machine's)");
    }
    if (spikes.empty()) fmt::print("  spikes over {:.0f} ms: none in {} runs\n", RunFigures::kMaxFrameMs, runs.size());
    const auto& m = figures[median];
    fmt::print("{}\n", bench::verdict_line(scenario, figures, median,
                                           recurring ? fmt::format("; spikes the client's at {} step(s)", recurring) : ""));
    return m.finished ? 0 : 1;
}

int run_all(Options opt) {
    opt.out = fs::absolute(opt.out);
    fs::create_directories(opt.out);
    const fs::path cache = opt.out / "cache";
    fs::remove(opt.out / "package-room.json");
    const std::vector<std::string> scenarios = {"items", "package-cold", "package-warm", "large-seed", "flags"};
    fmt::print("per-frame task cost in the simulated host against the fixture (budget {:.1f} ms at 60 fps; "
               "frames paced at {:.2f} ms, the game's thread {} between them); every scenario runs {} times, in "
               "rounds, and its verdict is the median run's\n\n",
               kBudgetMs, opt.pace_ms,
               opt.between == "sleep" ? "sleeping" : "writing through 16 MiB as a game's frame would", opt.runs);
    std::fflush(stdout);
    for (const auto& scenario : scenarios) {
        fs::remove_all(opt.out / scenario);
        fs::create_directories(opt.out / scenario);
    }
    // Rounds rather than a scenario's runs back to back: the machine's slow minutes then fall on
    // one run of several scenarios, not on every run of one.
    int worst = 0;
    for (int round = 1; round <= opt.runs; ++round) {
        // The package scenarios share one cache folder, emptied first so that the first of them
        // starts cold; the items scenario never needs the big package.
        fs::remove_all(cache);
        for (const auto& scenario : scenarios) {
            const fs::path dir = opt.out / scenario / fmt::format("run-{}", round);
            fs::create_directories(dir);
            const bool items = scenario == "items" || scenario == "large-seed" || scenario == "flags";
            const fs::path room = items ? opt.out / scenario / "room.json" : opt.out / "package-room.json";
            if (!fs::exists(room)) write_room(scenario, opt, room);
            const fs::path scenario_cache = items ? dir / "cache" : cache;
            const int rc = spawn_scenario(opt, scenario, dir, scenario_cache, room);
            const auto figures = RunFigures::read(dir / "figures.txt");
            fmt::print("{} run {} of {}: {}; load {:.1f}: {}\n", scenario, round, opt.runs, figures.text(), figures.load,
                       figures.met() ? "met" : "not met");
            if (rc != 0) fmt::print("  (scenario {} ended with status {}; see {})\n", scenario, rc, (dir / "console.log").string());
            std::fflush(stdout);
            worst = std::max(worst, rc);
        }
    }
    fmt::print("\n");
    for (const auto& scenario : scenarios) {
        std::vector<fs::path> runs;
        for (int round = 1; round <= opt.runs; ++round) runs.push_back(opt.out / scenario / fmt::format("run-{}", round));
        worst = std::max(worst, report_scenario(scenario, runs));
        fmt::print("\n");
        std::fflush(stdout);
    }
    return worst;
}

int usage() {
    fmt::print(stderr,
               "usage: bench_frame_cost [--out DIR] [--items N] [--package-mb M] [--idle-frames N] [--pace-ms X]\n"
               "                        [--fragment BYTES] [--fixture PATH] [--runs N] [--between game|sleep]\n"
               "                        [--scenario items|package-cold|package-warm|large-seed|flags [--cache DIR] [--room FILE]]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        try {
            if (a == "--out") opt.out = v;
            else if (a == "--scenario") opt.scenario = v;
            else if (a == "--items") opt.items = std::stoul(v);
            else if (a == "--package-mb") opt.package_mb = std::stoul(v);
            else if (a == "--idle-frames") opt.idle_frames = std::stoi(v);
            else if (a == "--pace-ms") opt.pace_ms = std::stod(v);
            else if (a == "--fragment") opt.fragment = std::stoul(v);
            else if (a == "--fixture") opt.fixture = v;
            else if (a == "--cache") opt.cache = v;
            else if (a == "--room") opt.room = v;
            else if (a == "--runs") opt.runs = std::max(1, std::stoi(v));
            else if (a == "--between" && (v == "game" || v == "sleep")) opt.between = v;
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    if (opt.scenario.empty()) return run_all(opt);
    if (opt.scenario != "items" && opt.scenario != "package-cold" && opt.scenario != "package-warm" &&
        opt.scenario != "large-seed" && opt.scenario != "flags") {
        return usage();
    }
    if (opt.cache.empty()) opt.cache = opt.out / "cache";
    // Granting is left to the core tick's item phase, not the reconciler.
    ::setenv("RECONCILE_APPLY", "none", 1);
    return run_scenario(opt);
}
