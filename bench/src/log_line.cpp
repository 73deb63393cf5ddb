// What an ordinary info line costs the thread that logs it, with the logger set up as start-up sets
// it up (the terminal for warnings, the daily file, repeat collapsing): the line is formatted and
// queued there, and the file's writer thread hands it to the OS later. Every line differs, so none
// is folded into a repeat summary. `BM_InfoLine` times one line; `BM_InfoLineRun` a frame that logs
// a run of 50 lines (as the received items are handed out). Counters: p50, p99 and max in
// microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ks_base/log.hpp"
#include "shared/logging.hpp"

namespace {

namespace fs = std::filesystem;

// The logger is installed once per process.
void set_up_logger() {
    static const bool done = [] {
        const fs::path folder = fs::temp_directory_path() / ("ks-bench-log-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto setup = shared::logging::setup_in(folder);
        if (!setup) std::fprintf(stderr, "logger set-up failed: %s\n", setup.error().c_str());
        return setup.has_value();
    }();
    (void)done;
}

void record(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
}

template <class Fn>
double timed(benchmark::State& state, Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto t = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(t).count());
    return std::chrono::duration<double, std::micro>(t).count();
}

void log_one(std::uint64_t n) {
    ks_base::log::info("kestrune_tessary::core", "received item {} (Herb of the Marsh) from Moss at location {} [{}]",
                      7000 + n % 97, 9000 + n % 13, n);
}

void BM_InfoLine(benchmark::State& state) {
    set_up_logger();
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        us.push_back(timed(state, [&] { log_one(n); }));
    }
    record(state, us);
}
BENCHMARK(BM_InfoLine)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_InfoLineRun(benchmark::State& state) {
    set_up_logger();
    std::vector<double> us;
    std::uint64_t n = 0;
    for (auto _ : state) {
        us.push_back(timed(state, [&] {
            for (int i = 0; i < 50; ++i) log_one(++n);
        }));
        // A frame's time apart, so that the writer goes idle between runs as it does in play.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    record(state, us);
}
BENCHMARK(BM_InfoLineRun)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
