// What the per-frame grace steps cost on a large seed: natural keys over 300 closed regions with
// 5 triggers each that never hold (every trigger is tried), grace items for 300 received items
// whose graces are lit (each read), and grace attunement over 200 groups of 30 members, attuned
// with every bloom grace lit (all members counted, all blooms read, nothing written).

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

// Also the number of flag blocks made, so kGroups must not exceed it: each group takes its flags
// from the block of the region with the same index.
constexpr std::uint32_t kRegions = 300;
constexpr std::uint32_t kTriggers = 5;
constexpr std::uint32_t kGroups = 200;
constexpr std::uint32_t kMembers = 30;
// Region i has block 100 + i and flag ids from (100 + i) * 1000, so region 299 starts at 399000.
constexpr std::uint32_t kFirstBlock = 100;

// One world for the three benchmarks. The host is declared first because flags and world are built
// on it; members are destroyed in reverse order, so it also outlives them.
struct Seed {
    Seed() {
        host.install();
        std::vector<sim::FlagBlock> blocks;
        for (std::uint32_t i = 0; i < kRegions; ++i) blocks.push_back({kFirstBlock + i});
        flags = std::make_unique<sim::EventFlagMan>(host, blocks);
        world = std::make_unique<sim::SimWorld>(host);
        world->load_character();
        for (std::uint32_t i = 0; i < kRegions; ++i) {
            const std::string lock = "Region " + std::to_string(i) + " Lock";
            const std::uint32_t base = (kFirstBlock + i) * 1000;
            // The open flag is registered but left unset, and the lock's name is not put in
            // received, so the region stays closed and its triggers stay worth trying.
            config.region_open_flags.emplace(lock, base);
            config.region_graces[lock] = {base + 1, base + 2};
            auto& triggers = config.natural_key_triggers[lock];
            for (std::uint32_t t = 0; t < kTriggers; ++t) {
                // Its item is received and its flags set; the count of distinct names falls one short.
                const std::string item = "Key " + std::to_string(i) + "/" + std::to_string(t);
                received.insert(item);
                flags->set(base + 10 + t, true);
                // For region 0, trigger 0, the item is "Key 0/0" and the flag 100010. Of the two
                // names listed last only "Key 0/0" is received, so the count is 1 where 2 are
                // needed.
                triggers.push_back({{item}, {base + 10 + t}, {item, "Never " + std::to_string(t)}, 2});
            }
            const std::string grace_item = "Grace " + std::to_string(i);
            config.grace_items.emplace(grace_item, base + 100);
            // Set beforehand, so the timed step finds the grace already lit.
            flags->set(base + 100, true);
            received.insert(grace_item);
        }
        for (std::uint32_t g = 0; g < kGroups; ++g) {
            // Offsets 200 to 229 hold the members and 250 to 252 the blooms, clear of the region's
            // own offsets 0 to 2, 10 to 14 and 100.
            const std::uint32_t base = (kFirstBlock + g) * 1000 + 200;
            region::GraceAttunement group;
            // The threshold is 15 and all 30 members are set, so the group is well past it.
            group.threshold = kMembers / 2;
            for (std::uint32_t m = 0; m < kMembers; ++m) {
                group.members.push_back(base + m);
                flags->set(base + m, true);
            }
            for (std::uint32_t b = 0; b < 3; ++b) {
                group.bloom.push_back(base + 50 + b);
                flags->set(base + 50 + b, true);
            }
            config.grace_attunement.emplace("Group " + std::to_string(g), std::move(group));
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

// Built on the first call, which each benchmark makes before its loop, so set-up stays out of the
// timings.
Seed& seed() {
    static Seed s;
    return s;
}

void BM_NaturalKeysPerFrame(benchmark::State& state) {
    // Set before seed() so that messages below Warn burden neither the set-up nor the timed loop.
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    for (auto _ : state) region::natural_keys_tick(s.config, s.received);
}
BENCHMARK(BM_NaturalKeysPerFrame)->Unit(benchmark::kMicrosecond);

void BM_GraceItemsPerFrame(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    for (auto _ : state) benchmark::DoNotOptimize(region::apply_grace_items(s.config, s.received));
}
BENCHMARK(BM_GraceItemsPerFrame)->Unit(benchmark::kMicrosecond);

void BM_AttunementPerFrame(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Warn);
    auto& s = seed();
    for (auto _ : state) benchmark::DoNotOptimize(region::grace_attunement_tick(s.config));
}
BENCHMARK(BM_AttunementPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
