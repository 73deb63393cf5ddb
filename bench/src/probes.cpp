// What the opt-in probes cost a tick when switched on: a walk of the 196 world-block sets, every
// one populated (the boss-fight census and the down-state probe's `find_character` of a handle that
// is not loaded, the worst case), and one tincture scan over a player holding tears.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/integrations/boss_fight_probe.hpp"
#include "kestrune_tessary/integrations/downstate_probe.hpp"
#include "kestrune_tessary/integrations/tincture_probe.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"

namespace {

namespace sim = platform::host::sim;
namespace kt = kestrune_tessary;

// Characters per world-block set; over 196 sets that makes 3136.
constexpr unsigned kPerSet = 16;

// The simulated game the probes read. The parts are held by pointer so that they can be built in
// the constructor body, after the host is installed.
struct World {
    World() {
        host.install();
        world = std::make_unique<sim::SimWorld>(host);
        world->load_character();
        chars = std::make_unique<sim::SimCharacters>(*world);
        // The remainder deals characters out in turn: 0 and 196 both land in set 0, and every set
        // ends up with kPerSet of them. The npc ids repeat over 1000 to 1049.
        for (unsigned i = 0; i < kPerSet * sim::kWorldBlockSets; ++i) {
            chars->add(sim::ChrSetKind::WorldBlock, i % sim::kWorldBlockSets,
                       {.npc_param_id = static_cast<std::int32_t>(1000 + i % 50), .speffects = {7060, 7400, 4410}});
        }
        params = std::make_unique<sim::ParamRepository>(host);
        sim::GoodsRow tear;
        tear.goods_type = 10;
        std::vector<sim::ParamRow> rows;
        // Forty goods rows, 11000 to 11039. The goods list and the inventory below use the same
        // ids with 0x40000000 added, so the three must keep the same range.
        for (std::uint32_t r = 11000; r < 11040; ++r) rows.push_back(tear.row(r));
        params->load(sim::holder::EquipParamGoods, sim::goods_table(std::move(rows)));
        for (std::uint32_t r = 11000; r < 11040; ++r) world->place_goods_list_item(0x80001000u + r, 0x40000000u + r);
        for (std::uint32_t r = 11000; r < 11040; ++r) world->place_item(0x40000000u + r, 1);
        // Two of the forty goods placed above go into the tear slots.
        world->set_tear_slots(0x40000000u + 11002, 0x40000000u + 11004);
        // With logging off, writing log lines does not count towards the timings.
        ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    }
    // The options come from a lambda called on the spot; this initializer runs before the
    // constructor body, which installs the host.
    sim::SimHost host{[] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()};
    std::unique_ptr<sim::SimWorld> world;
    std::unique_ptr<sim::SimCharacters> chars;
    std::unique_ptr<sim::ParamRepository> params;
};

// Sorts the caller's samples in place, so their order in time is lost. With 200 samples p50 is
// index 100 and p99 index 198.
void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

template <class Fn>
double timed(benchmark::State& state, Fn fn) {
    // One measurement serves two uses: seconds for the library's manual time, milliseconds
    // returned for the percentile list.
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto t = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    return std::chrono::duration<double, std::milli>(t).count();
}

void BM_CensusWalk(benchmark::State& state) {
    World w;
    std::vector<double> ms;
    std::uint64_t now = 0;
    for (auto _ : state) {
        // Simulated time moves on 500 per iteration, so no two walks are given the same time.
        now += 500;
        ms.push_back(timed(state, [&] {
            kt::boss_fight_probe::census("SAMPLE", 1049, now, 500, 500, now, kt::boss_fight_probe::CensusMode::Full);
        }));
    }
    record(state, ms);
}
BENCHMARK(BM_CensusWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FindCharacterMiss(benchmark::State& state) {
    World w;
    // Looked up once, after World has installed the host, so that only the search itself is timed.
    const std::uintptr_t world = kt::chr_set::world_chr_man();
    std::vector<double> ms;
    for (auto _ : state) {
        ms.push_back(timed(state, [&] { benchmark::DoNotOptimize(kt::downstate_probe::find_character(world, 0xDEAD)); }));
    }
    record(state, ms);
}
BENCHMARK(BM_FindCharacterMiss)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TinctureScan(benchmark::State& state) {
    World w;
    ::setenv("KS_TINCTURE_PROBE", "1", 1);
    kt::tincture_probe::test_support::reset();
    ks_base::FakeClock clock;
    std::vector<double> ms;
    for (auto _ : state) {
        // The fake clock jumps half a second before each scan without any real waiting.
        clock.advance(std::chrono::milliseconds(500));
        ms.push_back(timed(state, [&] { kt::tincture_probe::scan(clock); }));
    }
    record(state, ms);
    ::unsetenv("KS_TINCTURE_PROBE");
}
BENCHMARK(BM_TinctureScan)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
