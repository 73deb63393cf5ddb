// What one map publication costs: the check-state list over 6,059 lot rows (a seed of 5,000
// locations, half of them unchecked, 29 regions, 400 sweep groups) and the map colours over the
// same lots, both as the overlay frame builds them once a second.

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ks_logic/overlay/map_checks.hpp"
#include "ks_logic/overlay/map_colors.hpp"

namespace {

namespace mcol = ks_logic::map_colors;
namespace mchk = ks_logic::map_checks;

// More rows than locations, so the rows wrap: rows 5000 to 6058 repeat the first 1,059 locations,
// which therefore have two lots each.
constexpr std::uint32_t kLotRows = 6059;
constexpr std::int64_t kLocations = 5000;

// Input shared by all the benchmarks here. Lots, names, flags and groups refer to each other by
// location id, from 1000 to 5999.
struct Seed {
    std::vector<mcol::LotRow> lots;
    std::vector<std::string> name_text;
    std::vector<mcol::LocationNameRow> names;
    std::unordered_map<std::int64_t, std::string> own_names;
    std::unordered_map<std::int64_t, std::uint32_t> location_flags;
    mchk::FlagGroups groups;
    mcol::IdSet unchecked, checked, targets, in_logic, hinted;

    Seed() {
        for (std::uint32_t r = 0; r < kLotRows; ++r) {
            const auto location = static_cast<std::uint64_t>(1000 + r % kLocations);
            // Row 4001 becomes {2, 2010, 504001, 0, 5001}; row 5000 wraps to flag 500000 and
            // location 1000, the same as row 0.
            lots.push_back({1 + r / 4000, 10 + r / 2, static_cast<std::uint32_t>(500000 + r % kLocations), 0, location});
        }
        name_text.reserve(kLocations);
        for (std::int64_t id = 1000; id < 1000 + kLocations; ++id) {
            name_text.push_back("Region " + std::to_string(id % 29) + " - Spot " + std::to_string(id));
            own_names.emplace(id, name_text.back());
            // Must give the same flag as the lot rows do: location 1000 has 500000 in both.
            location_flags.emplace(id, static_cast<std::uint32_t>(500000 + (id - 1000)));
            (id % 2 == 0 ? unchecked : checked).insert(id);
            // The three sets below are drawn independently of checked and unchecked, so they
            // overlap both. Location 1001 is checked, a target, in logic and hinted at once.
            if (id % 7 == 0) targets.insert(id);
            if (id % 3 != 0) in_logic.insert(id);
            if (id % 11 == 0) hinted.insert(id);
        }
        // Runs after `name_text` is complete, so its strings no longer move while `names` is
        // filled from them.
        for (std::size_t i = 0; i < name_text.size(); ++i) names.push_back({1000 + static_cast<std::int64_t>(i), name_text[i]});
        for (std::uint32_t g = 0; g < 400; ++g) {
            auto& members = groups[700000 + g];
            // Eight consecutive locations per group, none shared: group 0 has 1000 to 1007, group
            // 399 has 4192 to 4199.
            for (std::int64_t m = 0; m < 8; ++m) members.push_back(1000 + (g * 8 + m) % kLocations);
        }
    }
};

// Built on the first call and kept for the process. The benchmarks call it before their loops, so
// building it is never timed.
const Seed& seed() {
    static const Seed s;
    return s;
}

void BM_CheckStates6059Lots(benchmark::State& state) {
    const Seed& s = seed();
    for (auto _ : state) {
        auto entries = mchk::lot_states(s.location_flags, s.lots, s.unchecked, s.targets, s.in_logic);
        auto groups = mchk::flag_group_states(s.groups, s.unchecked, s.targets, s.in_logic);
        // Joining the two lists into one is counted as part of the publication.
        entries.insert(entries.end(), groups.begin(), groups.end());
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_CheckStates6059Lots)->Unit(benchmark::kMicrosecond);

void BM_LotStyles6059Lots(benchmark::State& state) {
    const Seed& s = seed();
    for (auto _ : state) {
        // Works out the colourable lots anew in every iteration, unlike the per-second benchmark
        // below, which does it once before its loop.
        auto entries = mcol::lot_styles(mcol::colourable_lots(s.lots, s.names, s.own_names), s.checked, s.hinted, s.targets);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_LotStyles6059Lots)->Unit(benchmark::kMicrosecond);

// The per-second part once the colourable lots of the connection are known.
void BM_LotStylesPerSecond(benchmark::State& state) {
    const Seed& s = seed();
    const auto colourable = mcol::colourable_lots(s.lots, s.names, s.own_names);
    for (auto _ : state) {
        auto entries = mcol::lot_styles(colourable, s.checked, s.hinted, s.targets);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_LotStylesPerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
