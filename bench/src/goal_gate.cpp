// What the goal gate costs each frame in the world under the regions_completed policy: the
// regions not yet completed worked out from this slot's locations, then the gate and the goal
// approach judged against the names of 20,000 received items.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrune_tessary/progression/region.hpp"
#include "ks_logic/core/slot_data.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace {

namespace rg = kestrune_tessary::region;
namespace sim = platform::host::sim;

// With these sizes each region gets 100 locations (6,000 / 60).
constexpr int kReceived = 20000;
constexpr int kLocations = 6000;
constexpr int kRegions = 60;

// Needs at least one sample, since it indexes without a check. The indices round down: 300 samples
// give p50 at 150 and p99 at 297.
void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

// `recompute`: the regions worked out afresh this frame (a check or a viewed shop came in);
// otherwise the list kept from the last change is handed to the gate.
void goal_gate_frame(benchmark::State& state, bool recompute) {
    // The world and the flags are built on `host`, so it comes first and outlives them.
    sim::SimHost host;
    sim::SimWorld world{host};
    sim::EventFlagMan flags{host, {{1}}};
    host.install();
    world.load_character();

    std::unordered_set<std::string> received;
    for (int i = 0; i < kReceived; ++i) received.insert(fmt::format("Received Item Number {}", i));
    // The set is keyed by `std::string`, so each lookup builds a string from the view; that cost
    // is part of the timed frame. No received name equals a region lock or a rune below, so every
    // lookup of those misses.
    const auto test = [&received](std::string_view n) { return received.contains(std::string(n)); };

    std::unordered_set<std::int64_t> locations;
    std::unordered_map<std::int64_t, std::string> regions;
    std::unordered_set<std::int64_t> checked;
    for (int i = 0; i < kLocations; ++i) {
        locations.insert(100000 + i);
        regions.emplace(100000 + i, fmt::format("Region {}", i % kRegions));
        // Two thirds of the locations are checked, but by whole regions: 60 is a multiple of 3, so
        // i % 3 depends on the region alone. Regions 0, 3, ... 57 have all 100 locations
        // unchecked, and the other 40 regions are fully checked.
        if (i % 3 != 0) checked.insert(100000 + i);
    }
    const std::unordered_set<std::int64_t> viewed;

    rg::RegionLockConfig config;
    // Locks get the flags 1100 to 1159. The area range and the goal approach below both use 1100,
    // the flag of "Region 0 Lock".
    for (int r = 0; r < kRegions; ++r) config.region_open_flags.emplace(fmt::format("Region {} Lock", r), 1100 + r);
    config.area_lock_ranges = {{10020, 10020, 1100}};
    // Has to come before the first `goal_region_name()` call below, which passes the goal region
    // on to the list of outstanding regions.
    rg::configure_goal_approach(true, 1100, std::string("Region 0 Lock"), true);
    rg::set_goal_unlock_policy(rg::GoalUnlockPolicy::regions_completed);
    std::vector<std::string> required;
    for (int r = 0; r < kRegions; ++r) required.push_back(fmt::format("Region {} Lock", r));
    const std::vector<std::string> runes{"Rune A", "Rune B", "Rune C"};

    // Worked out from the same inputs as the per-frame list, so both variants give the gate the
    // same regions and differ only in the cost of getting them.
    const auto kept = ks_logic::slot_data::outstanding_regions(locations, regions, rg::goal_region_name(), checked,
                                                               viewed);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The gate is handed the list by move, so the kept variant makes a fresh copy of `kept`
        // each frame, inside the timed span.
        auto outstanding = recompute ? ks_logic::slot_data::outstanding_regions(locations, regions,
                                                                                rg::goal_region_name(), checked, viewed)
                                     : kept;
        benchmark::DoNotOptimize(rg::goal_approach_tick(config, required, test));
        benchmark::DoNotOptimize(rg::goal_gate_tick(config, required, runes, 2, test, std::move(outstanding)));
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
    // The gate's state is not local to this function; resetting it keeps one variant from starting
    // with what the other left.
    rg::test_support::reset_goal_gate();
}
void BM_GoalGateFrame_RegionsRecomputed(benchmark::State& state) { goal_gate_frame(state, true); }
void BM_GoalGateFrame_RegionsKept(benchmark::State& state) { goal_gate_frame(state, false); }
BENCHMARK(BM_GoalGateFrame_RegionsRecomputed)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GoalGateFrame_RegionsKept)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
