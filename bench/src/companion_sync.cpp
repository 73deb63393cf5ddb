// The companion-library step's cost per frame, with the library's stand-in loaded as the mod
// loader would: bind, read every state record, compare, release, for a seed with every feature
// that the library has acknowledged (the steady state of a Tobbin seed), and for one frame that
// folds a long received-item stream after a new item.

#include "kestrune_tessary/integrations/tobbin.hpp"
#include "ks_logic/overlay/toast.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace tb = kestrune_tessary::tobbin;

// The keys of abilityUnlockItems fall within the 1 to 70 range that run() cycles its stream
// through. 20 of those 70 values have an entry here; the others, such as 10 to 29, have none.
constexpr const char* kSlot = R"({"options":{"tobbin_mode":1,"tobbin_stat_upgrades":1,"tobbin_spraypack":1,
  "tobbin_hatling":1,"tobbin_dashling_movement":1},
  "requiresClientFeatures":["tobbin_capabilities_v1","tobbin_regression_v1","tobbin_stats_v1","tobbin_spraypack_v1",
  "tobbin_hatling_v1","tobbin_dashling_movement_v1"],
  "abilityUnlockItems":{"1":"progressive_jump","2":"long_jump","3":"wall_kick","4":"dive","5":"ground_pound",
  "6":"enemy_grab","7":"boss_swing","8":"backflip","9":"side_flip","30":"progressive_health","31":"progressive_power",
  "40":"spraypack_hover","41":"spraypack_rocket","42":"spraypack_turbo","43":"progressive_spraypack_tank",
  "50":"cap_throw","51":"cap_bounce","60":"spin_dash","61":"drop_dash","62":"air_dash"}})";

// Sorts the caller's samples in place and picks percentiles by index, so it must be given at least
// one sample. With 500 samples, p50 is element 250 and p99 is element 495.
void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

// Keeps the library loaded for as long as the object lives. A failed load leaves the handle null,
// which run() checks before it steps and the destructor checks before it closes.
struct Loaded {
    Loaded() : handle(dlopen(KS_STANDIN_DIR "/tobbin/ks_tobbin.dll", RTLD_NOW | RTLD_LOCAL)) {}
    ~Loaded() {
        if (handle) dlclose(handle);
    }
    void* handle;
};

// Shared body of both benchmarks. The library is loaded first and so unloaded last, after the sync
// state and the inputs are gone. Only the step itself is timed; adding an item and moving the time
// on are not.
void run(benchmark::State& state, std::uint64_t stream_length, bool new_item_each_frame) {
    Loaded lib;
    if (lib.handle == nullptr) {
        state.SkipWithError("the companion stand-in is not built");
        return;
    }
    const auto slot = boost::json::parse(kSlot);
    std::vector<std::int64_t> stream;
    for (std::uint64_t i = 0; i < stream_length; ++i) stream.push_back(static_cast<std::int64_t>(1 + i % 70));
    ks_logic::tobbin::TobbinSyncState sync;
    ks_logic::toast::ToastQueue toasts;
    tb::StepInputs in;
    in.connected.emplace();
    in.connected->identity = "Bench:1";
    in.connected->slot_data = &slot;
    in.connected->received_count = stream.size();
    // Captures the stream by reference, so items appended later are seen even after the vector has
    // moved its storage. The stream must therefore outlive the inputs.
    in.connected->received_item = [&stream](std::uint64_t i) { return stream[i]; };
    for (int i = 0; i < 3; ++i) (void)tb::step(sync, in, toasts, {});  // adopt, push, acknowledge
    std::vector<double> ms;
    std::uint64_t now = 0;
    for (auto _ : state) {
        if (new_item_each_frame) {
            // The count in the inputs is a copy, so it has to be raised along with the stream or
            // the step would not be told of the new item. The value 62 has an entry in the slot's
            // unlock table.
            stream.push_back(62);
            in.connected->received_count = stream.size();
        }
        // Advances 16 ms per step, roughly one frame at 60 frames a second.
        in.now_ms = now += 16;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(tb::step(sync, in, toasts, {}));
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
}

void BM_CompanionStepSteady(benchmark::State& state) { run(state, 1000, false); }
void BM_CompanionStepFoldingTenThousandItems(benchmark::State& state) { run(state, 10000, true); }

}  // namespace

BENCHMARK(BM_CompanionStepSteady)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The fixed count bounds the growth of the stream, which gains one item per iteration: the first
// timed step sees 10,001 items and the last 10,500. With a free iteration count, the measured
// length would depend on how fast the machine is.
BENCHMARK(BM_CompanionStepFoldingTenThousandItems)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK_MAIN();
