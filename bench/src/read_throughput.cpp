// Reading throughput of the protocol frame reader and of the data-package cache reader, and the
// same data-package file parsed by the system python3's json module in the same run, so that the
// ratio between the two holds on a busy machine.
//
//   bench_read_throughput [--benchmark_filter=...] [--package-mb=20] [--items=20000]

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/workload.hpp"
#include "ks_base/json_text.hpp"
#include "tessary_rs/cache.hpp"
#include "tessary_rs/protocol/server_message.hpp"

// POSIX leaves this declaration to the program; run_python passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessary_rs::protocol::read_server_message_list;

// A full path, because posix_spawn does not search PATH.
constexpr const char* kPython = "/usr/bin/python3";

// In bytes: 20 << 20 is 20,971,520. Both sizes can be set on the command line, but only take
// effect before the first call of data().
std::size_t g_package_bytes = std::size_t{20} << 20;
std::size_t g_items = 20'000;

// The inputs shared by all benchmarks. package_file holds the same bytes as package_frame, which
// is what makes the python3 figures comparable.
struct Data {
    std::string items_frame;
    std::string package_frame;
    std::string cache_text;
    fs::path package_file;
};

const Data& data() {
    // Built once, on the first call, and kept until the process ends. main makes that call after
    // reading the flags and before any benchmark runs.
    static const Data d = [] {
        Data out;
        out.items_frame = bench::received_items_frame(g_items);
        const auto game = bench::game_data(g_package_bytes);
        out.package_frame = bench::data_package_frame("Kestrune", game);
        // The cache file is what the client itself writes for the package it read.
        auto read = read_server_message_list(out.package_frame);
        // The cache text is derived from this reading, so without it there is nothing to measure
        // and the program stops.
        if (!read) {
            fmt::print(stderr, "the data-package frame does not read: {}\n", read.error().message);
            std::exit(1);
        }
        const auto& package = std::get<tessary_rs::protocol::DataPackage>(read->front());
        out.cache_text = tessary_rs::cache::write_game_data(package.data.games.at("Kestrune"));
        // The process id keeps two runs at the same time from writing to one file.
        out.package_file = fs::temp_directory_path() / fmt::format("ks-bench-package-{}.json", ::getpid());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before python3 opens it.
        std::ofstream(out.package_file, std::ios::binary | std::ios::trunc) << out.package_frame;
        return out;
    }();
    return d;
}

void BM_FrameReader_ReceivedItems(benchmark::State& state) {
    const auto& frame = data().items_frame;
    for (auto _ : state) {
        auto messages = read_server_message_list(frame);
        // A failed read marks the run as an error, and SideBySide then leaves it out of its
        // figures.
        if (!messages) state.SkipWithError(messages.error().message.c_str());
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["items"] = static_cast<double>(g_items);
    // Millions of bytes, unlike the flag's 1 << 20: the default package size of 20 is 20.97 in
    // this unit.
    state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
}
BENCHMARK(BM_FrameReader_ReceivedItems)->Unit(benchmark::kMillisecond);

void BM_FrameReader_DataPackage(benchmark::State& state) {
    const auto& frame = data().package_frame;
    for (auto _ : state) {
        auto messages = read_server_message_list(frame);
        if (!messages) state.SkipWithError(messages.error().message.c_str());
        benchmark::DoNotOptimize(messages);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
}
BENCHMARK(BM_FrameReader_DataPackage)->Unit(benchmark::kMillisecond);

// The JSON text layer alone on the same frame, with a handler that only counts: what reading
// costs before any table is built.
class CountingHandler final : public ks_base::json_text::Handler {
public:
    std::size_t events = 0;
    // Pre-increment yields at least 1, which converts to true, so every callback counts its event
    // and returns true.
    bool object_begin(ks_base::json_text::Span) override { return ++events; }
    bool object_end(ks_base::json_text::Span) override { return ++events; }
    bool array_begin(ks_base::json_text::Span) override { return ++events; }
    bool array_end(ks_base::json_text::Span) override { return ++events; }
    bool key(std::string_view, ks_base::json_text::Span) override { return ++events; }
    bool string(std::string_view, ks_base::json_text::Span) override { return ++events; }
    bool unsigned_integer(std::uint64_t, ks_base::json_text::Span) override { return ++events; }
    bool signed_integer(std::int64_t, ks_base::json_text::Span) override { return ++events; }
    bool floating(double, ks_base::json_text::Span) override { return ++events; }
    bool boolean(bool, ks_base::json_text::Span) override { return ++events; }
    bool null(ks_base::json_text::Span) override { return ++events; }
};

void BM_TextLayer_DataPackage(benchmark::State& state) {
    const auto& frame = data().package_frame;
    for (auto _ : state) {
        // A fresh handler for each pass, so the count starts at zero.
        CountingHandler h;
        auto r = ks_base::json_text::read(frame, h, {});
        if (!r) state.SkipWithError(r.error().message.c_str());
        // Uses the count, so the compiler cannot drop the counting as dead work.
        benchmark::DoNotOptimize(h.events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_TextLayer_DataPackage)->Unit(benchmark::kMillisecond);

void BM_CacheReader_GameData(benchmark::State& state) {
    const auto& text = data().cache_text;
    for (auto _ : state) {
        auto game = tessary_rs::cache::read_game_data(text);
        if (!game) state.SkipWithError(game.error().message.c_str());
        benchmark::DoNotOptimize(game);
    }
    // Counts the cache text's own size, which need not equal that of the frame it was made from.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CacheReader_GameData)->Unit(benchmark::kMillisecond);

// Runs `python3 -c <code> <file>` and returns its wall time; nothing when it did not exit 0.
std::optional<double> run_python(const std::string& code, const fs::path& file) {
    std::vector<std::string> args = {kPython, "-c", code, file.string()};
    std::vector<char*> argv;
    // The pointers are taken only once args is complete and point into its strings, so args must
    // stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so anything but 0 means that no child was
    // started.
    if (posix_spawn(&pid, kPython, nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    // The exit code has meaning only after a normal exit, hence the order of the tests; a child
    // killed by a signal also gives nothing.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void python_benchmark(benchmark::State& state, const std::string& code) {
    if (::access(kPython, X_OK) != 0) {
        state.SkipWithError("/usr/bin/python3 is not installed");
        return;
    }
    const auto& d = data();
    for (auto _ : state) {
        auto seconds = run_python(code, d.package_file);
        if (!seconds) {
            state.SkipWithError("python3 failed");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        // The work happens in a child process, so its wall time is handed over by hand.
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.package_frame.size()));
}

// The whole command, interpreter start-up included, as a person would time it.
void BM_Python_JsonLoad_DataPackage(benchmark::State& state) {
    python_benchmark(state, "import json,sys; json.load(open(sys.argv[1]))");
}
// A fixed count, since every iteration starts a whole interpreter.
BENCHMARK(BM_Python_JsonLoad_DataPackage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The same command without the parse: what start-up and reading the file cost.
void BM_Python_StartupOnly(benchmark::State& state) {
    // Still imports json, so that the import costs the same in both commands and cancels out when
    // one time is subtracted from the other.
    python_benchmark(state, "import json,sys; open(sys.argv[1]).read()");
}
BENCHMARK(BM_Python_StartupOnly)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the side-by-side figures of the data-package file.
class SideBySide final : public benchmark::ConsoleReporter {
public:
    // Colours are used only on a terminal; output sent to a file or pipe stays plain.
    SideBySide() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Notes each benchmark's time as it is reported, then lets the base class print its usual
    // rows. Finalize reads the notes at the end.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Aggregate rows and failed runs are passed over, so a failed benchmark looks the same
            // to Finalize as one that was filtered out.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // The function name has no suffix for iterations or manual time, so Finalize can look
            // it up by the plain name. The adjusted time is in the benchmark's own unit: dividing
            // by 1e3 is right only while all of them are registered in milliseconds. A time of 250
            // becomes 0.25 s.
            seconds_[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3;  // ms -> s
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double mb = static_cast<double>(data().package_frame.size()) / 1e6;
        // Empty when the benchmark has no noted time, for example under --benchmark_filter; each
        // line below is then left out.
        auto at = [&](const char* name) -> std::optional<double> {
            auto it = seconds_.find(name);
            return it == seconds_.end() ? std::nullopt : std::optional<double>(it->second);
        };
        const auto reader = at("BM_FrameReader_DataPackage");
        const auto cache = at("BM_CacheReader_GameData");
        const auto layer = at("BM_TextLayer_DataPackage");
        const auto python = at("BM_Python_JsonLoad_DataPackage");
        const auto startup = at("BM_Python_StartupOnly");
        auto& out = GetOutputStream();
        out << fmt::format("\nside by side, the same {:.1f} MB data-package file:\n", mb);
        if (reader) out << fmt::format("  frame reader             {:8.1f} ms  {:7.1f} MB/s\n", *reader * 1e3, mb / *reader);
        if (layer) out << fmt::format("  JSON text layer alone    {:8.1f} ms  {:7.1f} MB/s (events counted, no tables built)\n",
                                      *layer * 1e3, mb / *layer);
        const double cache_mb = static_cast<double>(data().cache_text.size()) / 1e6;
        if (cache) out << fmt::format("  cache reader             {:8.1f} ms  {:7.1f} MB/s (the cache file of that package, {:.1f} MB)\n",
                                      *cache * 1e3, cache_mb / *cache, cache_mb);
        if (python) out << fmt::format("  python3 json.load        {:8.1f} ms  {:7.1f} MB/s (whole command)\n", *python * 1e3, mb / *python);
        // Without this test a start-up time equal to or above the whole command would give a zero
        // or negative parse time to divide by.
        if (python && startup && *python > *startup) {
            // With 0.30 s for the command and 0.10 s for start-up, the parse takes 0.20 s, so 20
            // MB comes to 100 MB/s.
            const double parse = *python - *startup;
            out << fmt::format("  python3 parse only       {:8.1f} ms  {:7.1f} MB/s (minus start-up and file read, {:.1f} ms)\n",
                               parse * 1e3, mb / parse, *startup * 1e3);
            // A ratio of times, so a value below 1 means the frame reader is the faster one.
            if (reader) out << fmt::format("  frame reader / python3 parse: {:.2f}x the time\n", *reader / parse);
        }
        if (reader && python) out << fmt::format("  frame reader / python3 command: {:.2f}x the time\n", *reader / *python);
        // The goal: each reader at least ten times as fast as python3's parse of the same file.
        if (python && startup && *python > *startup) {
            const double parse_rate = mb / (*python - *startup);
            // Compares rates and not times, because the cache file has a size of its own. Against
            // a parse rate of 100 MB/s, a reader at 1200 MB/s shows 12.0x and MET; exactly 10x
            // also counts as MET.
            auto verdict = [&](const char* what, std::optional<double> secs, double size_mb) {
                if (!secs) return;
                const double rate = size_mb / *secs;
                out << fmt::format("verdict: {}: {:.1f} MB/s, {:.1f}x python3's parse (goal at least 10x): {}\n", what,
                                   rate, rate / parse_rate, rate >= 10 * parse_rate ? "MET" : "NOT MET");
            };
            verdict("frame reader", reader, mb);
            verdict("cache reader", cache, cache_mb);
        }
    }

private:
    // Seconds per iteration by benchmark function name; a later run of the same function replaces
    // the earlier one.
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    // The arguments left for the library. This program's two flags are taken out first, because
    // the library would report them as unrecognized; the program name matches neither and stays at
    // the front.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("--package-mb=")) {
            // 13 is the length of the flag's text: --package-mb=5 leaves "5", which becomes
            // 5,242,880 bytes.
            g_package_bytes = std::stoul(std::string(a.substr(13))) << 20;
        } else if (a.starts_with("--items=")) {
            g_items = std::stoul(std::string(a.substr(8)));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    // Initialize removes the flags it knows and lowers n, so whatever is left after the program
    // name is an unknown argument and ends the run with 1.
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    data();  // built before any timing
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    // Comes after all benchmarks, since the python3 ones read this file. With an error code passed
    // in, a failed removal does not throw and the exit status stays 0.
    fs::remove(data().package_file, ec);
    return 0;
}
