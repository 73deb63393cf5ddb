// What item delivery's own steps cost each frame in the world: the progressive tiers of a
// 2,000-item grant slice (every item a copy of one progressive item), the flask step, a full pass
// of the start flags (graces, views, 24 reveals), and one start-item backfill look over a bag of
// 2,000 entries.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/delivery/start_item_backfill.hpp"
#include "kestrune_tessary/delivery/startgrants.hpp"
#include "ks_logic/delivery/progressive.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace {

namespace sim = platform::host::sim;

// Sorts the samples in place and reads the percentiles by index, so the caller must have at least
// one sample. With 1,000 samples p50 is index 500 and p99 is index 990. Up to 100 samples p99 is
// the last element and equals the maximum: 50 * 99 / 100 gives index 49.
void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

// Times each call of `frame` by hand and hands the time to the library with `SetIterationTime`, so
// a benchmark built on it has to be registered with `UseManualTime`. Storing the sample happens
// after the clock has stopped and does not count.
template <class F>
void frames(benchmark::State& state, F&& frame) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
}

void BM_ProgressiveTiersOfAGrantSlice(benchmark::State& state) {
    ks_logic::slot_data::ProgressiveGrantTable tiers;
    // Ten tiers, from {100} with {71000} up to {109} with {71009}.
    for (int t = 0; t < 10; ++t) tiers["Progressive Blade"].push_back({{100u + t}, {71000u + t}, false});
    // 200 further names with one tier each, so that the looked-up name sits in a table of 201
    // entries.
    for (int i = 0; i < 200; ++i) tiers[fmt::format("Other {}", i)] = {{{1}, {}, false}};
    std::unordered_map<std::string, std::int32_t> counter;
    std::int64_t high = -1;
    std::int64_t index = 0;
    // `counter`, `high` and `index` live outside the frame and carry on from one to the next: the
    // first frame passes indices 0 to 1999, the second 2000 to 3999, and no index comes twice.
    frames(state, [&] {
        for (int i = 0; i < 2000; ++i) {
            benchmark::DoNotOptimize(ks_logic::progressive::next_tier({&tiers, &counter, &high}, "Progressive Blade", index++));
        }
    });
}

// `host` is declared first because `world` and `flags` are constructed from it, and it is
// destroyed last for the same reason. The constructor body installs the host before it loads the
// character.
struct World {
    World() : world(host), flags(host, {{62}, {71}, {82}}) {
        host.install();
        world.load_character();
    }
    sim::SimHost host;
    sim::SimWorld world;
    sim::EventFlagMan flags;
};

void BM_FlaskStep(benchmark::State& state) {
    World w;
    kestrune_tessary::flask::enable({{4, 0}, {6, 0}, {8, 0}, {10, 0}});
    frames(state, [&] { benchmark::DoNotOptimize(kestrune_tessary::flask::tick(20000)); });
}

void BM_StartFlagsPass(benchmark::State& state) {
    World w;
    kestrune_tessary::startgrants::StartGrantsConfig config;
    config.start_graces = {71190, 71191, 71192, 71193};
    config.reveal_all_maps = true;
    config.enable_dlc = true;
    frames(state, [&] { benchmark::DoNotOptimize(kestrune_tessary::startgrants::tick(config)); });
}

void BM_StartItemBackfillLook(benchmark::State& state) {
    World w;
    // Room for the 2,000 entries placed next.
    w.world.set_inventory_capacity(2048);
    for (std::uint32_t i = 0; i < 2000; ++i) w.world.place_item(0x40010000u + i, 1);
    // One start item the bag never holds: every look walks the whole bag and plans.
    kestrune_tessary::start_item_backfill::configure({0x40000001u, 0x40010005u});
    // Of the two configured ids, 0x40010005 is the bag entry placed at i = 5, while 0x40000001
    // lies below the whole range 0x40010000 to 0x400107CF.
    frames(state, [&] { kestrune_tessary::start_item_backfill::run(true); });
}

BENCHMARK(BM_ProgressiveTiersOfAGrantSlice)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlaskStep)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartFlagsPass)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartItemBackfillLook)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
