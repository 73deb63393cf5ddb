// What region sync's broadcast collection and the fog walls cost one frame of the core tick on a
// large seed. Region sync: 300 regions, all open and all already announced by peers, so every
// frame's broadcast step collects and finds nothing to send (the collection then runs again the
// next frame: its worst case). Fog walls: 500 placed walls of locked regions, all drawn in loaded
// blocks, so every frame reads each wall's open flag and looks its block up.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "kestrune_tessary/progression/fogwall.hpp"
#include "kestrune_tessary/progression/region_sync.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/geometry.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace {

namespace sim = platform::host::sim;
namespace rsync = kestrune_tessary::region_sync;
namespace fw = kestrune_tessary::fogwall;

constexpr std::uint32_t kRegions = 300;
constexpr std::uint32_t kWalls = 500;
constexpr std::uint32_t kFirstBlock = 100;
constexpr std::uint32_t kGeomBlock = 0x3C2A2400;

struct Seed {
    Seed() {
        host.install();
        std::vector<sim::FlagBlock> blocks;
        for (std::uint32_t i = 0; i < kRegions + 1; ++i) blocks.push_back({kFirstBlock + i});
        flags = std::make_unique<sim::EventFlagMan>(host, blocks);
        world = std::make_unique<sim::SimWorld>(host);
        world->load_character();
        geom = std::make_unique<sim::SimGeometry>(*world);
        geom->place_player(kGeomBlock);
        rsync::set_enabled(true);
        for (std::uint32_t i = 0; i < kRegions; ++i) {
            const std::string region = "Region " + std::to_string(i);
            const std::uint32_t open = (kFirstBlock + i) * 1000;
            config.region_open_flags.emplace(region + " Lock", open);
            rsync::queue_inbound({"Peer", region});
        }
        // The peers' announcements open every region: none is this world's to announce.
        (void)rsync::tick(config);
        std::string walls = "[";
        for (std::uint32_t w = 0; w < kWalls; ++w) {
            walls += fmt::format(R"({}{{"openFlag": {}, "blockId": {}, "x": {}, "y": 0, "z": 0}})", w ? "," : "",
                                 (kFirstBlock + kRegions) * 1000 + w % 1000, kGeomBlock, w);
        }
        walls += "]";
        fog = fw::configure(boost::json::parse(R"({"fogWalls": )" + walls + "}"));
        fw::tick(fog);  // every wall drawn once
    }
    sim::SimHost host{[] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()};
    std::unique_ptr<sim::EventFlagMan> flags;
    std::unique_ptr<sim::SimWorld> world;
    std::unique_ptr<sim::SimGeometry> geom;
    ks_logic::region::RegionLockConfig config;
    fw::FogWallConfig fog;
};

Seed& seed() {
    static Seed s;
    return s;
}

void BM_RegionSyncBroadcastCollection(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    auto now = s.host.fake_clock().now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rsync::broadcast_tick(s.config, now));
    }
}
BENCHMARK(BM_RegionSyncBroadcastCollection)->Unit(benchmark::kMicrosecond);

void BM_FogWallsPerFrame(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    for (auto _ : state) fw::tick(s.fog);
    state.counters["spawns"] = static_cast<double>(s.geom->spawns().size());
}
BENCHMARK(BM_FogWallsPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
