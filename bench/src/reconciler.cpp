// The item reconciler's cost per frame on a seed that has sent 20,000 items, RECONCILE_APPLY
// unset (the reconciler owns every class), on the simulated game with a character in the world:
//   configuration build  the core's update of the reconciler configuration from the stream
//                        (the first frame on a connection classifies every item);
//   set_config           the hand-over of a changed configuration to the armed reconciler;
//   pass                 one reconcile tick (plan, paced grants, marker and store writes).
// Session start: every frame of phase 18 from the first that may arm the reconciler until it is
// armed. Beside the wall-clock figures, `*_cpu_*` is the task thread's own CPU time.
// Catch-up: 300 frames while the backlog of 20,000 ledgered items is delivered (default pacing);
// idle: 300 frames once everything is delivered (reached unpaced).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "bench/fixture_session.hpp"
#include "bench/session_room.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/reconciler_phase.hpp"
#include "kestrune_tessary/delivery/reconcile_switches.hpp"
#include "kestrune_tessary/delivery/reconcile_tick.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/delivery/session_start.hpp"
#include "kestrune_tessary/host/detour.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/saves.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace {

namespace core = kestrune_tessary::core;
namespace rio = kestrune_tessary::reconcile_io;
namespace sim = platform::host::sim;
namespace tc = tessary_rs::client;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kItems = 20'000;
constexpr int kDistinctItems = 64;

sim::SimHost::Options host_options() {
    sim::SimHost::Options o;
    o.build = sim::HostBuild::Ww2620;
    return o;
}

struct Session {
    ks_base::FakeClock clock;
    std::unique_ptr<fixture::TestServer> server;
    ::bench::SessionPtr state;
    sim::SimHost host{host_options()};
    sim::SimWorld world{host};
    std::unique_ptr<sim::EventFlagMan> flags;
    std::unique_ptr<sim::SimGameMan> game_man;
    std::unique_ptr<sim::SimSaves> saves;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "ks-bench-reconciler";

    Session() {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        server = std::move(*fixture::TestServer::start({.room = bench::session_room(kDistinctItems)}));
        state = std::move(*::bench::Session::create(
            clock, ::bench::fixture_services(*server, clock, dir / "cache")));
        pump([&] { return state->driver.connected(); });
        std::vector<fixture::SentItem> sent;
        for (int i = 0; i < kItems; ++i) sent.push_back({7000 + i % kDistinctItems, -2, 0, 0});
        server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        pump([&] { return client().received_items.size() == static_cast<std::size_t>(kItems); });
        core::SeedConfig config;
        config.player_name = "Tarn";
        std::unordered_map<std::int64_t, std::uint32_t> item_map;
        for (int i = 0; i < kDistinctItems; ++i) item_map[7000 + i] = 0x40000000u + 20000u + static_cast<std::uint32_t>(i);
        for (const auto& [ty, host_id] : item_map) config.item_map[ty] = host_id;
        state->seed.seed_config = std::move(config);
        state->seed.item_map = std::move(item_map);
        state->seed.parsed_seed = "Bench Seed";

        // The game: a character in the world with the add-item hook in place.
        kestrune_tessary::detour::test_support::reset_process_state();
        host.install();
        host.set_singleton("CSTask", host.arena().allocate(0x100));
        flags = std::make_unique<sim::EventFlagMan>(host, std::vector<sim::FlagBlock>{{0}, {75}, {76}, {1000}, {10019}});
        game_man = std::make_unique<sim::SimGameMan>(host);
        saves = std::make_unique<sim::SimSaves>(world, *game_man, flags.get());
        saves->enter(0);
        (void)kestrune_tessary::detour::install_add_item_hook();
        kestrune_tessary::detour::prime_inventory_ptr();
        world.pick_up(0x40000FA1, 1);  // the host's own add-item has run
        rio::reset_process_state();
        rio::reset_session_notices();
        rio::reset_tick_watch();
        rio::reset_resume_verdict();
    }
    ~Session() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    template <class Done>
    void pump(Done done) {
        ::bench::pump_until(*state, done);
    }
    tc::Client& client() { return *state->driver.connected_client(); }
};

struct Figures {
    std::vector<double> build, hand_over, pass, frame, pass_cpu;
};

// The task thread's own CPU time: on a loaded machine the wall clock also counts the time the
// thread stood preempted.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void record(benchmark::State& state, const char* name, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[fmt::format("{}_p50_ms", name)] = ms[ms.size() / 2];
    state.counters[fmt::format("{}_p99_ms", name)] = ms[ms.size() * 99 / 100];
    state.counters[fmt::format("{}_max_ms", name)] = ms.back();
}

// One frame of phase 18 and the reconcile tick, timed in its three parts.
void frame(Session& s, Figures& f) {
    core::TickFrame tick;
    tick.room_seed = "Bench Seed";
    auto t0 = std::chrono::steady_clock::now();
    const bool changed = core::update_reconcile_config(core::tick_context(*s.state), s.state->session_start, s.state->receive, s.state->seed, tick);
    auto t1 = std::chrono::steady_clock::now();
    if (!s.state->session_start.reconcile_feed.catching_up && (changed || !s.state->session_start.reconcile_feed.sent)) {
        rio::set_config(s.state->session_start.reconcile_feed.config);
        s.state->session_start.reconcile_feed.sent = true;
    }
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = thread_cpu_ms();
    rio::reconcile_tick();
    const double c3 = thread_cpu_ms();
    auto t3 = std::chrono::steady_clock::now();
    f.pass_cpu.push_back(c3 - c2);
    f.build.push_back(Ms(t1 - t0).count());
    f.hand_over.push_back(Ms(t2 - t1).count());
    f.pass.push_back(Ms(t3 - t2).count());
    f.frame.push_back(Ms(t3 - t0).count());
    s.world.advance_frames(1);
}

std::int64_t watermark() {
    std::int64_t w = 0;
    rio::with_armed([&](rio::ArmedReconciler& a) { w = a.planner.watermark(); });
    return w;
}

void BM_ReconcilerFrames(benchmark::State& bench, bool catch_up) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    for (auto _ : bench) {
        bench.PauseTiming();
        Session s;
        core::TickFrame tick;
        tick.room_seed = "Bench Seed";
        while (core::update_reconcile_config(core::tick_context(*s.state), s.state->session_start, s.state->receive, s.state->seed, tick) && s.state->session_start.reconcile_feed.catching_up) {
        }
        // Idle is reached unpaced; the figures of both cases are taken with the default pacing.
        if (!catch_up) {
            ::setenv("RECONCILE_GRANT_INTERVAL_MS", "0", 1);
            ::setenv("RECONCILE_GRANT_BURST", "100000", 1);
        }
        rio::arm_or_refuse(s.state->session_start.reconcile_feed.config, s.dir / "reconcile.json", 0);
        s.state->session_start.reconcile_feed.sent = true;
        Figures f;
        // The configuration as a new connection has it: built again from the whole stream.
        s.state->session_start.reconcile_feed = core::ReconcileFeed{};
        if (!catch_up) {
            for (int i = 0; i < 200'000 && watermark() < kItems; ++i) frame(s, f);
            f = Figures{};
        }
        bench.ResumeTiming();
        const int frames = 300;
        for (int i = 0; i < frames; ++i) frame(s, f);
        bench.PauseTiming();
        record(bench, "build", f.build);
        record(bench, "set_config", f.hand_over);
        record(bench, "pass", f.pass);
        record(bench, "pass_cpu", f.pass_cpu);
        record(bench, "frame", f.frame);
        bench.counters["watermark"] = static_cast<double>(watermark());
        bench.ResumeTiming();
    }
}
BENCHMARK_CAPTURE(BM_ReconcilerFrames, catch_up, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReconcilerFrames, idle, false)->Iterations(1)->Unit(benchmark::kMillisecond);

// Session start on the same stream: the frames of phase 18 from the first one that may arm the
// reconciler until it is armed (its tables over the 20,000 items are built off the task thread),
// and how many frames that took.
void BM_SessionStart(benchmark::State& bench) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    for (auto _ : bench) {
        bench.PauseTiming();
        Session s;
        s.state->seed.slot_data_applied = true;
        s.state->save.save_path = (s.dir / "ty_save_Bench_Seed_Tarn.json").string();
        core::TickFrame first;
        first.room_seed = "Bench Seed";
        core::update_reconcile_config(core::tick_context(*s.state), s.state->session_start, s.state->receive, s.state->seed, first);  // the configuration build is measured above
        // The reconciler's step as the tick's table runs it.
        const core::PhaseFn reconciler_step =
            std::ranges::find(core::phases(), std::string_view("item reconciler"), &core::Phase::name)->run;
        std::vector<double> ms;
        std::vector<double> cpu;
        bench.ResumeTiming();
        for (int i = 0; i < 100'000 && !rio::is_armed(); ++i) {
            core::TickFrame tick;
            tick.room_seed = "Bench Seed";
            auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_ms();
            reconciler_step(*s.state, tick);
            cpu.push_back(thread_cpu_ms() - c0);
            ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
            s.world.advance_frames(1);
            if (!rio::is_armed()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        bench.PauseTiming();
        bench.counters["frames"] = static_cast<double>(ms.size());
        bench.counters["armed"] = rio::is_armed() ? 1 : 0;
        record(bench, "frame", ms);
        record(bench, "frame_cpu", cpu);
        rio::reset_process_state();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_SessionStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
