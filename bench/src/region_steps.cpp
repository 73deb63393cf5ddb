// What the region steps cost one frame of the core tick on a large seed: 300 regions with 10 lock
// ranges each (3,000 ranges) and 20 graces each, every lock received and its region open. Each
// frame the received-lock reconcile reads every open flag and every grace flag, and the area-lock
// watch walks all ranges (the player stands where none covers, the longest walk).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrune_tessary/progression/region.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace {

namespace sim = platform::host::sim;
namespace region = kestrune_tessary::region;

constexpr std::uint32_t kRegions = 300;
constexpr std::uint32_t kRangesPerRegion = 10;
constexpr std::uint32_t kGraces = 20;
constexpr std::uint32_t kFirstBlock = 100;

struct Seed {
    Seed() {
        host.install();
        std::vector<sim::FlagBlock> blocks;
        for (std::uint32_t i = 0; i < kRegions; ++i) blocks.push_back({kFirstBlock + i});
        flags = std::make_unique<sim::EventFlagMan>(host, blocks);
        world = std::make_unique<sim::SimWorld>(host);
        world->load_character();
        world->move_to(9999900, 60, 42);
        for (std::uint32_t i = 0; i < kRegions; ++i) {
            const std::string lock = "Region " + std::to_string(i) + " Lock";
            const std::uint32_t open = (kFirstBlock + i) * 1000;
            config.region_open_flags.emplace(lock, open);
            flags->set(open, true);
            auto& graces = config.region_graces[lock];
            for (std::uint32_t g = 1; g <= kGraces; ++g) {
                graces.push_back(open + g);
                flags->set(open + g, true);
            }
            for (std::uint32_t k = 0; k < kRangesPerRegion; ++k) {
                const auto id = static_cast<std::int32_t>(20000 + i * kRangesPerRegion + k);
                config.area_lock_ranges.push_back({id, id, open});
            }
            received.insert(lock);
        }
    }
    sim::SimHost host{[] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()};
    std::unique_ptr<sim::EventFlagMan> flags;
    std::unique_ptr<sim::SimWorld> world;
    region::RegionLockConfig config;
    region::ReceivedNames received;
};

Seed& seed() {
    static Seed s;
    return s;
}

void BM_RegionStepsPerFrame(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    for (auto _ : state) {
        region::baked_fallback_arm(s.config, s.received);
        region::reconcile_received_locks(s.config, s.received);
        benchmark::DoNotOptimize(region::enforce_area_lock(s.config));
    }
}
BENCHMARK(BM_RegionStepsPerFrame)->Unit(benchmark::kMicrosecond);

void BM_AreaLockWatch(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    for (auto _ : state) benchmark::DoNotOptimize(region::enforce_area_lock(s.config));
}
BENCHMARK(BM_AreaLockWatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
