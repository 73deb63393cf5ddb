// What the client costs the machine while nothing happens: the whole client in the simulated host
// (session state, connection driver and core tick, run by the host's task system once per frame at
// 60 fps) connected to the test server fixture serving the demo's room, in the world, with nothing
// arriving. Read from the kernel's figures of this process's threads (/proc/self/task): the CPU
// time and the context switches of the client's own threads, every thread but the simulated
// game's (those running before the client was built).
//
//   bench_idle [--out DIR] [--seconds S] [--room FILE] [--fixture PATH]
//
// Then what handing work to a sleeping worker costs the frame that hands it: the call's wall time
// on the task thread, the worker asleep before each hand-over.

#include <fmt/format.h>

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/fixture_process.hpp"
#include "bench/fixture_session.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/lib.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/threads.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/config_address.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "shared/logging.hpp"
#include "tessary_rs/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace sim = platform::host::sim;
namespace tc = tessary_rs::client;
using Ms = std::chrono::duration<double, std::milli>;
using Us = std::chrono::duration<double, std::micro>;

struct Options {
    fs::path out = "bench-out/idle";
    double seconds = 20;
    fs::path room = KS_DEMO_ROOM;
    fs::path fixture = KS_FIXTURE_PROGRAM;
};

constexpr double kFrameMs = 1000.0 / 60.0;
constexpr double kCpuLimitPercent = 0.5;
constexpr double kWakeLimitPerSecond = 50;

// A thread's precise CPU time (nanoseconds on the CPU, the first field of schedstat); the clock
// ticks of stat count it only in hundredths of a second.
std::optional<std::uint64_t> run_ns(pid_t tid) {
    std::ifstream in(fmt::format("/proc/self/task/{}/schedstat", tid));
    std::uint64_t ns = 0;
    if (!(in >> ns)) return std::nullopt;
    return ns;
}

struct Sample {
    sim::ThreadFigures figures;
    std::optional<std::uint64_t> ns;
};

std::map<pid_t, Sample> sample_threads() {
    std::map<pid_t, Sample> out;
    for (auto& f : sim::thread_figures()) {
        const pid_t tid = f.tid;
        out[tid] = Sample{std::move(f), run_ns(tid)};
    }
    return out;
}

// The simulated game with the client loaded into it: the task runs on this thread.
class Session {
public:
    explicit Session(const std::string& url, const fs::path& dir) {
        host_.install();
        host_.set_singleton("CSTask", host_.arena().allocate(0x100));
        // The event flags of the room's locations and region locks, and the map flags the client sets.
        flags_.emplace(host_, std::vector<sim::FlagBlock>{{1}, {82}});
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
        core_->save.save_directory = dir / "save";
        fs::create_directories(*core_->save.save_directory);
        handle_ = shared::CoreHandle(std::move(*built));
        if (auto registered = kestrune_tessary::game::register_frame_task(handle_); !registered) {
            fmt::print(stderr, "bench: the frame task was not registered: {}\n", registered.error());
            std::exit(1);
        }
    }

    void enter_world() {
        world_.load_character();
        game_man_.set_save_slot(1);
        sim::set_play_time(world_, 60'000);
    }
    bench::Session& core() { return *core_; }

    // One frame of the game, paced to 60 fps; `between` runs on this thread after the task, as the
    // game's own work of the frame would.
    void frame(const std::function<void()>& between = {}) {
        const auto start = std::chrono::steady_clock::now();
        world_.advance_frames(1);
        if (between) between();
        const auto next = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ms(kFrameMs));
        std::this_thread::sleep_until(next);
    }

    bool frames_until(int cap, const std::function<bool()>& done) {
        for (int i = 0; i < cap; ++i) {
            frame();
            if (done()) return true;
        }
        return false;
    }

    bool held_last_frame() {
        const auto& since = core_->driver.in_world_since;
        if (!since) return true;
        const auto task_time = host_.fake_clock().now() - std::chrono::microseconds(16'667);
        return std::chrono::duration_cast<std::chrono::seconds>(task_time - *since).count() < 10;
    }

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
            in.name = tessary_rs::intern(settings.slot);
            in.game = game;
            return tc::connect_with(std::move(in), tc::socket_connector(), host_.clock());
        };
        return s;
    }

    sim::SimHost host_;
    sim::SimWorld world_{host_};
    sim::SimGameMan game_man_{host_};
    std::optional<sim::EventFlagMan> flags_;
    shared::CoreHandle handle_;
    bench::Session* core_ = nullptr;
};

struct Idle {
    double seconds = 0;
    double cpu_percent = 0;        // of one core, from schedstat
    std::uint64_t cpu_ticks = 0;   // from stat
    std::uint64_t wakes = 0;       // voluntary and nonvoluntary context switches
    std::vector<std::string> rows; // one per client thread
};

Idle measure_idle(Session& s, const std::set<pid_t>& game, double seconds) {
    const auto before = sample_threads();
    const auto start = std::chrono::steady_clock::now();
    const int frames = static_cast<int>(seconds * 1000.0 / kFrameMs);
    for (int i = 0; i < frames; ++i) s.frame();
    const auto after = sample_threads();
    Idle idle;
    idle.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t ns = 0;
    for (const auto& [tid, a] : after) {
        if (game.contains(tid)) continue;
        // A thread started during the window counts from nothing.
        const auto b = before.find(tid);
        const sim::ThreadFigures zero{};
        const auto& f0 = b == before.end() ? zero : b->second.figures;
        const std::uint64_t ns0 = b == before.end() ? 0 : b->second.ns.value_or(0);
        const auto& f1 = a.figures;
        // Where schedstat cannot be read, the clock ticks stand in.
        const std::uint64_t thread_ns =
            a.ns ? *a.ns - ns0
                 : static_cast<std::uint64_t>(static_cast<double>(f1.cpu_ticks - f0.cpu_ticks) * 1e9 /
                                              sim::clock_ticks_per_second());
        const std::uint64_t wakes = (f1.voluntary + f1.nonvoluntary) - (f0.voluntary + f0.nonvoluntary);
        ns += thread_ns;
        idle.cpu_ticks += f1.cpu_ticks - f0.cpu_ticks;
        idle.wakes += wakes;
        idle.rows.push_back(fmt::format("    {:<16} {:>9.4f}% of a core {:>8.2f} wake-ups/s  ({} voluntary, {} preempted)",
                                        f1.name, 100.0 * static_cast<double>(thread_ns) / 1e9 / idle.seconds,
                                        static_cast<double>(wakes) / idle.seconds, f1.voluntary - f0.voluntary,
                                        f1.nonvoluntary - f0.nonvoluntary));
    }
    for (const auto& [tid, b] : before) {
        if (!game.contains(tid) && !after.contains(tid)) {
            idle.rows.push_back(fmt::format("    {:<16} (ended during the window: not counted)", b.figures.name));
        }
    }
    idle.cpu_percent = 100.0 * static_cast<double>(ns) / 1e9 / idle.seconds;
    return idle;
}

struct Spread {
    double median = 0, max = 0;
};

Spread spread_of(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    return Spread{us[us.size() / 2], us.back()};
}

// `n` hand-overs, each on a frame of its own after the worker has slept for several frames: the
// call's wall time on the task thread.
Spread time_handovers(Session& s, int n, const std::function<void()>& hand_over) {
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 6; ++k) s.frame();
        s.frame([&] {
            const auto start = std::chrono::steady_clock::now();
            hand_over();
            us.push_back(Us(std::chrono::steady_clock::now() - start).count());
        });
    }
    return spread_of(std::move(us));
}

int run(const Options& opt) {
    fs::create_directories(opt.out);
    // Granting is left to the core tick's item phase, as in the frame benchmark.
    ::setenv("RECONCILE_APPLY", "none", 1);
    // The threads running now are the simulated game's; every later one is the client's.
    const std::set<pid_t> game = sim::thread_ids();
    auto fixture = bench::FixtureProcess::start(
        {opt.fixture.string(), "--room", opt.room.string(), "--port", "0"}, opt.out / "fixture.out");
    if (!fixture) {
        fmt::print(stderr, "bench: the fixture did not start (see {})\n", (opt.out / "fixture.out").string());
        return 1;
    }
    if (auto logged = shared::logging::setup_in(opt.out); !logged) {
        fmt::print(stderr, "bench: no log: {}\n", logged.error());
    }
    Session s(fixture->url(), opt.out);
    const bool connected = s.frames_until(60 * 60, [&] { return s.core().driver.connected(); });
    s.frames_until(60, [] { return false; });
    s.enter_world();
    // The driver holds the core tick for the first 10 s in the world; then a few seconds for what
    // the world entry started (the save state's arming and first write, the first polls).
    s.frames_until(60 * 30, [&] { return !s.held_last_frame(); });
    s.frames_until(60 * 5, [] { return false; });

    fmt::print("idle in the world: the client in the simulated host against the fixture serving {}, frames at 60 fps\n",
               opt.room.filename().string());
    fmt::print("  connected: {}; slot data applied: {}\n", connected ? "yes" : "NO",
               s.core().seed.slot_data_applied ? "yes" : "no");
    const Idle idle = measure_idle(s, game, opt.seconds);
    fmt::print("  the client's threads over {:.1f} s with nothing arriving ({} clock ticks of CPU in /proc's stat):\n",
               idle.seconds, idle.cpu_ticks);
    for (const auto& row : idle.rows) fmt::print("{}\n", row);
    const double wakes_per_second = static_cast<double>(idle.wakes) / idle.seconds;
    fmt::print("  together: {:.4f}% of one core, {:.2f} wake-ups a second\n", idle.cpu_percent, wakes_per_second);

    // What a hand-over costs the frame: the worker wakes from its sleep.
    const auto file_jobs = time_handovers(s, 40, [] { kestrune_tessary::runtime::run_file_job([] {}); });
    const fs::path target = opt.out / "handover.txt";
    const auto save = time_handovers(s, 40, [&] { kestrune_tessary::runtime::submit_save_write(target, std::string("x")); });
    const auto log_line = time_handovers(s, 40, [] { ks_base::log::info("bench_idle", "a line that wakes the log writer"); });
    kestrune_tessary::runtime::flush_save_writes();
    fmt::print("  a hand-over to a sleeping worker, on the task thread (40 each, median / max):\n");
    fmt::print("    file-jobs worker {:.1f} / {:.1f} us; save writer {:.1f} / {:.1f} us; log writer {:.1f} / {:.1f} us\n",
               file_jobs.median, file_jobs.max, save.median, save.max, log_line.median, log_line.max);
    const bool met = connected && idle.cpu_percent < kCpuLimitPercent && wakes_per_second < kWakeLimitPerSecond;
    fmt::print("verdict: idle: {:.3f}% of one core (limit {:.1f}), {:.1f} wake-ups a second (limit {:.0f}){}: {}\n",
               idle.cpu_percent, kCpuLimitPercent, wakes_per_second, kWakeLimitPerSecond,
               connected ? "" : ", NOT CONNECTED", met ? "MET" : "NOT MET");
    std::fflush(stdout);
    fixture.reset();
    shared::logging::flush_file_outputs();
    // The client has no unload path: its threads stay parked until the process ends.
    std::_Exit(connected ? 0 : 1);
}

int usage() {
    fmt::print(stderr, "usage: bench_idle [--out DIR] [--seconds S] [--room FILE] [--fixture PATH]\n");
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
            else if (a == "--seconds") opt.seconds = std::stod(v);
            else if (a == "--room") opt.room = v;
            else if (a == "--fixture") opt.fixture = v;
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    return run(opt);
}
