// What enemy scaling costs a frame: the frames of a sliced sweep over the 196 world-block sets
// holding 2,000 characters (every one moved to another rung, the worst case), a frame the repeat
// gate holds back, and the rune-reward rewrite of 10,000 `NpcParam` rows on a change of tier.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kestrune_tessary/gameplay/rune_rewards.hpp"
#include "kestrune_tessary/gameplay/scaling.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace {

namespace sim = platform::host::sim;
namespace scaling = kestrune_tessary::scaling;
namespace rune_rewards = kestrune_tessary::rune_rewards;

constexpr unsigned kCharacters = 2000;
constexpr std::uint32_t kNpcRows = 10000;

struct World {
    World() {
        host.install();
        world = std::make_unique<sim::SimWorld>(host);
        world->load_character();
        chars = std::make_unique<sim::SimCharacters>(*world);
        chars->set_player(1, 0, 6);
        for (unsigned i = 0; i < kCharacters; ++i) {
            chars->add(sim::ChrSetKind::WorldBlock, i % sim::kWorldBlockSets,
                       {.npc_param_id = static_cast<std::int32_t>(1000 + i % 50), .speffects = {7060, 7400, 4410}});
        }
        params = std::make_unique<sim::ParamRepository>(host);
        std::vector<sim::ParamRow> rows;
        for (std::uint32_t id = 0; id < kNpcRows; ++id) rows.push_back(sim::NpcRow{50 + id % 3000}.row(1000 + id));
        params->load(sim::holder::NpcParam, sim::npc_table(std::move(rows)));
        params->load(sim::holder::GameAreaParam, sim::game_area_table({sim::GameAreaRow{0, 5000}.row(1)}));
        scaling::reset_for_test();
        rune_rewards::reset_for_test();
        scaling::configure(boost::json::parse(
            R"({"options":{"completion_scaling":1},"regionSphereTargets":{"1002000":10}})"));
        // The settle wait of the first sight of the region.
        (void)scaling::tick();
        host.fake_clock().advance(std::chrono::seconds(2));
    }
    ~World() {
        scaling::reset_for_test();
        rune_rewards::reset_for_test();
    }
    sim::SimHost host{[] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()};
    std::unique_ptr<sim::SimWorld> world;
    std::unique_ptr<sim::SimCharacters> chars;
    std::unique_ptr<sim::ParamRepository> params;
};

void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

template <class Fn>
double timed(benchmark::State& state, Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto t = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    return std::chrono::duration<double, std::milli>(t).count();
}

void BM_SweepFrame(benchmark::State& state) {
    World w;
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    std::vector<double> ms;
    std::vector<double> sweeps_ms;
    std::vector<double> sweep_frames;
    double sweep_ms = 0;
    unsigned frames = 0;
    bool high = false;
    for (auto _ : state) {
        // Between sweeps another forced tier: every character is moved to another rung, and the
        // gate lets the next tick start a sweep at once. Every frame of the sliced sweep is timed.
        if (!scaling::test_support::sweep_in_progress()) {
            if (frames != 0) {
                sweeps_ms.push_back(sweep_ms);
                sweep_frames.push_back(frames);
            }
            sweep_ms = 0;
            frames = 0;
            high = !high;
            (void)scaling::console_command(high ? "9" : "5");
        }
        const double t = timed(state, [] { benchmark::DoNotOptimize(scaling::tick()); });
        ms.push_back(t);
        sweep_ms += t;
        ++frames;
    }
    record(state, ms);
    if (!sweeps_ms.empty()) {
        std::sort(sweeps_ms.begin(), sweeps_ms.end());
        state.counters["sweep_p50_ms"] = sweeps_ms[sweeps_ms.size() / 2];
        state.counters["frames_per_sweep"] = sweep_frames.front();
    }
}
BENCHMARK(BM_SweepFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GatedFrame(benchmark::State& state) {
    World w;
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    do (void)scaling::tick();
    while (scaling::test_support::sweep_in_progress());
    std::vector<double> ms;
    for (auto _ : state) {
        // The repeat gate holds every tick but each 240th back (a quiet sweep, sliced as well).
        ms.push_back(timed(state, [] { benchmark::DoNotOptimize(scaling::tick()); }));
    }
    record(state, ms);
}
BENCHMARK(BM_GatedFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RuneRewardRewrite(benchmark::State& state) {
    World w;
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    rune_rewards::configure(boost::json::parse(R"({"options":{"scale_rune_rewards":1}})"));
    std::vector<double> ms;
    unsigned tier = 0;
    for (auto _ : state) {
        tier = tier == 3 ? 19 : 3;
        ms.push_back(timed(state, [tier] { benchmark::DoNotOptimize(rune_rewards::apply_scaling(tier)); }));
    }
    record(state, ms);
}
BENCHMARK(BM_RuneRewardRewrite)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
