// What a server that floods the client costs each frame: the connection driver (the client's poll
// and the connection log) against the test server fixture, started as its own process with
// --flood, so that this process's memory is the client's alone. Once the client is connected, the
// fixture sends it one Print frame again and again, as fast as the connection takes them.
//
//   bench_flood [--out DIR] [--frames N] [--pace-ms X] [--fixture PATH] [--scenario NAME]
//
// Without --scenario it runs every scenario in a child process of its own (peak memory must be
// one scenario's) and prints their summaries:
//   prints   a Print of 40 bytes of text: a flood of small frames
//   words    a Print of 48 MiB of words, compressed: each message inflates from a few MB on the wire
//   run      a Print of 48 MiB of one letter, compressed: each message inflates from about 50 KB
//   release  a room of 30 players in which one releases: 5,000 item prints (PrintJSON ItemSend, as
//            the server sends them) all at once, a second after connecting
// Each scenario connects, then runs N frames (600: ten seconds; three times as many for words)
// paced at 16.67 ms, timing the driver's pump per frame, in wall time and in the pumping thread's
// CPU time (DIR/<scenario>/frames.csv). The client's log is in DIR/<scenario>/. Each scenario ends
// with a verdict line: no frame over 2 ms, p99 under 0.25 ms, peak resident memory at most 60 MiB
// above the memory before connecting.

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/fixture_process.hpp"
#include "bench/game_frame.hpp"
#include "bench/process_figures.hpp"
#include "bench/run_figures.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "shared/frame_trace.hpp"
#include "shared/logging.hpp"
#include "tessary_rs/client.hpp"
#include "tessary_rs/connection/socket.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = tessary_rs::client;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kFrameBudgetMs = 2.0;  // the client's own share of a frame
constexpr double kP99Ms = 0.25;
constexpr double kPeakAboveStartMiB = 60.0;
constexpr std::size_t kSlowFramesShown = 8;

struct Options {
    fs::path out = "bench-out/flood";
    std::string scenario;  // empty: all, each in a child
    int frames = 600;
    double pace_ms = 1000.0 / 60.0;
    fs::path fixture = KS_FIXTURE_PROGRAM;
    int runs = 3;  // of every scenario; the verdict is the median run's
    std::string between = "game";  // what the game's thread does between frames (bench/game_frame.hpp)
};

struct Scenario {
    const char* name;
    std::size_t text_bytes;  // 0: no flood of one Print
    bool run;
    int frame_factor;  // times --frames: the fixture takes long to compress 48 MiB of words
    const char* what;
    std::size_t release_prints = 0;  // item prints of a release
};

constexpr Scenario kScenarios[] = {
    {"prints", 40, false, 1, "a Print of 40 bytes of text, again and again"},
    {"words", 48u << 20, false, 3, "a Print of 48 MiB of words, compressed, again and again"},
    {"run", 48u << 20, true, 1, "a Print of 48 MiB of one letter, compressed (about 50 KB on the wire), again and again"},
    {"release", 0, false, 1, "a release in a room of 30 players: 5,000 item prints at once", 5000},
};

constexpr std::size_t kRoomPlayers = 30;

// The release's room: 30 players, the first (this client) in the client's game, the others in
// three other games; the last player's world holds the 5,000 locations it releases.
std::string release_room() {
    namespace json = boost::json;
    const auto table = [](std::string_view prefix, std::int64_t first, std::size_t count) {
        json::object t;
        for (std::size_t i = 0; i < count; ++i)
            t[fmt::format("{} {}", prefix, i + 1)] = first + static_cast<std::int64_t>(i);
        return t;
    };
    json::object games;
    games["Kestrune"] = json::object{{"item_name_to_id", table("Kestrune Relic", 7001, 200)},
                                     {"location_name_to_id", table("Old Chapel - Chest", 9001, 200)}};
    const char* others[] = {"Lanternfall", "Moorwatch", "Saltmere"};
    for (std::size_t g = 0; g < std::size(others); ++g) {
        const std::int64_t base = 100'000 * static_cast<std::int64_t>(g + 1);
        games[others[g]] = json::object{{"item_name_to_id", table(fmt::format("{} Charm", others[g]), base, 300)},
                                        {"location_name_to_id",
                                         table(fmt::format("{} - Cache", others[g]), base + 50'000, 5000)}};
    }
    json::array players;
    for (std::size_t i = 0; i < kRoomPlayers; ++i) {
        const std::string name = i == 0 ? std::string("Tarn") : fmt::format("Player{}", i + 1);
        players.push_back(json::object{{"slot", i + 1},
                                       {"team", 0},
                                       {"name", name},
                                       {"game", i == 0 ? "Kestrune" : others[i % std::size(others)]},
                                       {"slot_data", json::object{}},
                                       {"locations", json::object{}}});
    }
    return json::serialize(json::object{{"seed_name", "ReleaseSeed"}, {"games", std::move(games)},
                                        {"players", std::move(players)}});
}

constexpr std::string_view kRoom = R"({
  "seed_name": "FloodSeed",
  "games": {"Kestrune": {"item_name_to_id": {"Copper Flask": 7001}, "location_name_to_id": {"Old Chapel - Chest": 9001}}},
  "players": [{"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "slot_data": {}, "locations": {}}]
})";

using bench::resident_mib;

// The fixture program serving the room and flooding whoever connects.
using bench::FixtureProcess;

// One step of a frame as the frame trace stamped it.
struct Step {
    std::string_view name;
    double ms = 0;
};

struct Frame {
    double ms = 0;
    double cpu_ms = 0;  // the pumping thread's CPU time: a descheduled frame on a busy machine shows here as short
    std::size_t prints = 0;
    std::size_t events = 0;  // what the client's poll took
    long page_faults = 0;    // minor and major, taken by the pumping thread in the frame
    long waits = 0;          // voluntary context switches: the thread blocked (a lock, a system call)
    long preempted = 0;      // involuntary ones: the machine gave its core to another thread
    bool connected = false;
    std::vector<Step> steps;  // in the frame's order

    // A frame that waited (a lock, a wake-up, I/O) counts at its wall time: that is the client's
    // doing. Any other frame counts at its CPU time: the time it stood off the CPU without waiting
    // was the machine giving its core to another thread or guest.
    double counted_ms() const { return waits > 0 ? ms : std::min(ms, cpu_ms); }

    const Step* dearest() const {
        const Step* most = nullptr;
        for (const Step& s : steps)
            if (!most || s.ms > most->ms) most = &s;
        return most;
    }
    std::string steps_text() const {
        std::string out;
        for (const Step& s : steps) out += fmt::format("{}{} {:.3f}", out.empty() ? "" : ", ", s.name, s.ms);
        return out;
    }
};

using bench::thread_cpu_ms;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

int run_scenario(const Options& opt, const Scenario& sc) {
    fs::create_directories(opt.out);
    if (auto logged = shared::logging::setup_in(opt.out); !logged) fmt::print(stderr, "bench: no log: {}\n", logged.error());
    const fs::path room = opt.out / "room.json";
    std::ofstream(room, std::ios::trunc) << (sc.release_prints > 0 ? release_room() : std::string(kRoom));
    std::vector<std::string> args = {opt.fixture.string(), "--room", room.string(), "--port", "0"};
    if (sc.text_bytes > 0) {
        args.emplace_back("--flood");
        args.emplace_back(std::to_string(sc.text_bytes));
    }
    if (sc.run) args.emplace_back("--flood-run");
    if (sc.release_prints > 0) {
        args.emplace_back("--release-prints");
        args.emplace_back(std::to_string(sc.release_prints));
    }
    auto fixture = FixtureProcess::start(std::move(args), opt.out / "fixture.out");
    if (!fixture) {
        fmt::print(stderr, "bench: the fixture did not start (see {})\n", (opt.out / "fixture.out").string());
        return 1;
    }
    // Made (and its memory touched) before the start's figure: the game's memory is not the client's.
    bench::GameFrame game_frame(bench::GameFrame::sleeps(opt.between));
    const auto [rss0, hwm0] = resident_mib();

    shared::core::DriverServices services;
    services.clock = &ks_base::system_clock();
    shared::config::RawConfig config;
    config.url = fixture->url();
    config.slot = "Tarn";
    services.load_config = [config]() -> std::expected<shared::config::RawConfig, ks_base::Error> { return config; };
    services.save_config = [](const shared::config::RawConfig&) -> std::expected<void, ks_base::Error> { return {}; };
    const fs::path cache = opt.out / "cache";
    services.start_connection = [cache](std::optional<tessary_rs::InternedText> game,
                                        const tc::ConnectionSettings& settings) -> std::optional<tc::ClientState> {
        tc::ConnectionInputs in;
        in.url = settings.url;
        in.cache_dir = cache;
        in.name = tessary_rs::intern(settings.slot);
        in.game = game;
        return tc::connect_with(std::move(in), tc::socket_connector(), ks_base::system_clock());
    };
    auto built = shared::core::connect_from_config("Kestrune", std::move(services));
    if (!built) {
        fmt::print(stderr, "bench: no driver: {}\n", built.error().chain());
        return 1;
    }
    shared::core::ConnectionDriver& d = *built;

    // Every frame's steps are stamped, so that a slow one can be told by what it did.
    shared::frame_trace::Recorder trace;
    shared::frame_trace::install(&trace);
    std::vector<Frame> frames;
    const auto pace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ms(opt.pace_ms));
    auto next = std::chrono::steady_clock::now();
    int flood_frames = 0;
    const int wanted = opt.frames * sc.frame_factor;
    for (int guard = 0; guard < 100'000 && flood_frames < wanted; ++guard) {
        const std::uint64_t appended_before = d.log_appended;
        rusage before{};
        ::getrusage(RUSAGE_THREAD, &before);
        const double cpu0 = thread_cpu_ms();
        trace.begin();
        const auto start = std::chrono::steady_clock::now();
        const std::size_t events = shared::core::pump_client_events(d);
        const auto end = std::chrono::steady_clock::now();
        Frame f;
        f.ms = Ms(end - start).count();
        f.cpu_ms = thread_cpu_ms() - cpu0;
        rusage after{};
        ::getrusage(RUSAGE_THREAD, &after);
        f.page_faults = (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
        f.events = events;
        f.waits = after.ru_nvcsw - before.ru_nvcsw;
        f.preempted = after.ru_nivcsw - before.ru_nivcsw;
        auto last = trace.began();
        for (std::size_t i = 0; i < trace.marks(); ++i) {
            const auto& m = trace.mark_at(i);
            f.steps.push_back(Step{m.step, Ms(m.ended - last).count()});
            last = m.ended;
        }
        f.connected = d.connected();
        // The lines this frame appended to the log.
        f.prints = static_cast<std::size_t>(d.log_appended - appended_before);
        frames.push_back(f);
        if (f.connected) ++flood_frames;
        if (!f.connected && d.client && d.client->disconnected()) break;
        next += pace;
        game_frame.until(next);
    }
    shared::frame_trace::install(nullptr);
    const auto [rss1, hwm1] = resident_mib();

    std::vector<double> flood_ms;
    std::vector<double> flood_cpu_ms;
    std::vector<double> flood_counted_ms;
    std::size_t preempted_frames = 0;
    std::size_t prints = 0;
    std::size_t most_lines = 0;
    std::size_t connect_frames = 0;
    for (const auto& f : frames) {
        if (f.connected) {
            flood_ms.push_back(f.ms);
            flood_cpu_ms.push_back(f.cpu_ms);
            flood_counted_ms.push_back(f.counted_ms());
            if (f.counted_ms() < f.ms) ++preempted_frames;
            prints += f.prints;
            most_lines = std::max(most_lines, f.prints);
        } else {
            ++connect_frames;
        }
    }
    const auto over = std::count_if(flood_ms.begin(), flood_ms.end(), [](double ms) { return ms > kFrameBudgetMs; });
    const auto cpu_over =
        std::count_if(flood_cpu_ms.begin(), flood_cpu_ms.end(), [](double ms) { return ms > kFrameBudgetMs; });
    const double seconds = static_cast<double>(flood_ms.size()) * opt.pace_ms / 1000.0;
    std::string ended;
    if (d.client && d.client->disconnected()) ended = " -- DISCONNECTED: " + tessary_rs::error::to_string(*d.client->disconnected());

    std::ostringstream s;
    s << fmt::format("scenario {}: {}\n", sc.name, sc.what);
    s << fmt::format("  connected after {} frame(s); then {} flood frame(s) ({:.1f} s){}\n", connect_frames,
                     flood_ms.size(), seconds, ended);
    s << fmt::format("  frame (ms): median {:.3f}, p99 {:.3f}, max {:.3f}; over {:.0f} ms: {}\n",
                     percentile(flood_ms, 0.5), percentile(flood_ms, 0.99),
                     flood_ms.empty() ? 0.0 : *std::max_element(flood_ms.begin(), flood_ms.end()), kFrameBudgetMs, over);
    s << fmt::format("  frame cpu (ms): median {:.3f}, p99 {:.3f}, max {:.3f}; over {:.0f} ms: {}\n",
                     percentile(flood_cpu_ms, 0.5), percentile(flood_cpu_ms, 0.99),
                     flood_cpu_ms.empty() ? 0.0 : *std::max_element(flood_cpu_ms.begin(), flood_cpu_ms.end()),
                     kFrameBudgetMs, cpu_over);
    s << fmt::format("  log lines appended: {} ({:.0f} per second, {:.1f} MiB of print text per second); at most {} "
                     "in one frame (the cap: {})\n",
                     prints, seconds > 0 ? static_cast<double>(prints) / seconds : 0.0,
                     seconds > 0 ? static_cast<double>(prints * sc.text_bytes) / seconds / (1 << 20) : 0.0,
                     most_lines, shared::core::kLogLinesPerFrame);
    s << fmt::format("  resident memory: {:.1f} MiB before connecting; peak {:.1f} MiB (now {:.1f}); read-ahead "
                     "budget {} messages / {} KiB\n",
                     rss0, hwm1, rss1, tessary_rs::connection::socket::kReadBudget.messages,
                     tessary_rs::connection::socket::kReadBudget.bytes >> 10);
    (void)hwm0;
    // The dearest frames, with what each did: a step that recurs among them is the client's to
    // mend; a frame whose wall time is far above its CPU time waited (a lock, or the machine).
    {
        std::vector<const Frame*> slow;
        for (const auto& f : frames)
            if (f.connected) slow.push_back(&f);
        std::sort(slow.begin(), slow.end(), [](const Frame* a, const Frame* b) { return a->ms > b->ms; });
        if (slow.size() > kSlowFramesShown) slow.resize(kSlowFramesShown);
        s << fmt::format("  the {} dearest frames (ms wall / cpu; events polled, lines appended, page faults, waits, preemptions; steps):\n",
                         slow.size());
        for (const Frame* f : slow) {
            s << fmt::format("    frame {}: {:.3f} / {:.3f}; {} events, {} lines, {} faults, {} waits, {} preempted; {}\n",
                             f - frames.data(), f->ms, f->cpu_ms, f->events, f->prints, f->page_faults, f->waits,
                             f->preempted, f->steps_text());
        }
        std::map<std::string_view, std::pair<std::size_t, double>> by_step;  // frames over the p99 limit
        for (const auto& f : frames) {
            if (!f.connected || f.ms < kP99Ms) continue;
            if (const Step* st = f.dearest()) {
                auto& [n, most] = by_step[st->name];
                ++n;
                most = std::max(most, st->ms);
            }
        }
        if (by_step.empty()) s << fmt::format("  frames of {:.2f} ms or more: none\n", kP99Ms);
        for (const auto& [name, seen] : by_step) {
            s << fmt::format("  frames of {:.2f} ms or more whose dearest step is \"{}\": {} (that step at most {:.3f} ms)\n",
                             kP99Ms, name, seen.first, seen.second);
        }
    }
    bench::RunFigures figures;
    figures.finished = !flood_ms.empty() && ended.empty();
    figures.max_ms = flood_counted_ms.empty() ? 0.0 : *std::max_element(flood_counted_ms.begin(), flood_counted_ms.end());
    figures.p99_ms = percentile(flood_counted_ms, 0.99);
    figures.grown_mib = hwm1 - rss0;
    figures.limit_mib = kPeakAboveStartMiB;
    figures.wall_max_ms = flood_ms.empty() ? 0.0 : *std::max_element(flood_ms.begin(), flood_ms.end());
    figures.preempted = preempted_frames;
    figures.load = bench::load_average();
    s << fmt::format("  counted (a frame that did not wait at its CPU time): {} frame(s) the machine took the CPU from; "
                     "p99 {:.3f} ms, max {:.3f} ms (wall p99 {:.3f}, max {:.3f})\n",
                     preempted_frames, figures.p99_ms, figures.max_ms, percentile(flood_ms, 0.99), figures.wall_max_ms);
    s << fmt::format("this run of flood {}: {}{}: {}\n", sc.name, figures.text(), ended.empty() ? "" : ", disconnected",
                     figures.met() ? "met" : "not met");
    if (figures.finished) figures.write(opt.out / "figures.txt");
    std::ofstream(opt.out / "summary.txt", std::ios::trunc) << s.str();
    std::ofstream csv(opt.out / "frames.csv", std::ios::trunc);
    csv << "frame,ms,connected,prints,cpu_ms,events,page_faults,waits,preempted,dearest_step,dearest_ms\n";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Step* st = frames[i].dearest();
        csv << fmt::format("{},{:.4f},{},{},{:.4f},{},{},{},{},\"{}\",{:.4f}\n", i, frames[i].ms,
                           frames[i].connected ? 1 : 0, frames[i].prints, frames[i].cpu_ms, frames[i].events,
                           frames[i].page_faults, frames[i].waits, frames[i].preempted,
                           st ? st->name : "", st ? st->ms : 0.0);
    }
    csv.close();
    std::fflush(stdout);
    fixture.reset();
    // The client has no unload path: its threads stay parked until the process ends.
    std::_Exit(0);
}

int spawn_scenario(const Options& opt, const Scenario& sc, const fs::path& dir) {
    return bench::run_self({"/proc/self/exe", "--scenario", sc.name, "--out", dir.string(), "--frames",
                            std::to_string(opt.frames), "--pace-ms", fmt::format("{}", opt.pace_ms), "--fixture",
                            opt.fixture.string(), "--between", opt.between},
                           dir);
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every scenario runs --runs times, in rounds (all four, then all four again), each run in a
// process of its own; the verdict is the median run's, as the frame scenarios' is.
int run_all(Options opt) {
    opt.out = fs::absolute(opt.out);
    fs::create_directories(opt.out);
    fmt::print("a flooding server: the connection driver's pump per frame (frames paced at {:.2f} ms, the game's "
               "thread {} between them); every scenario runs {} times, in rounds, and its verdict is the median run's\n\n",
               opt.pace_ms, opt.between == "sleep" ? "sleeping" : "writing through 16 MiB as a game's frame would",
               opt.runs);
    std::fflush(stdout);
    int worst = 0;
    for (const auto& sc : kScenarios) {
        fs::remove_all(opt.out / sc.name);
        fs::create_directories(opt.out / sc.name);
    }
    for (int round = 1; round <= opt.runs; ++round) {
        for (const auto& sc : kScenarios) {
            const fs::path dir = opt.out / sc.name / fmt::format("run-{}", round);
            fs::create_directories(dir);
            const int rc = spawn_scenario(opt, sc, dir);
            const auto figures = bench::RunFigures::read(dir / "figures.txt");
            fmt::print("flood {} run {} of {}: {}; load {:.1f}: {}\n", sc.name, round, opt.runs, figures.text(),
                       figures.load, figures.met() ? "met" : "not met");
            if (rc != 0) fmt::print("  (scenario {} ended with status {}; see {})\n", sc.name, rc, (dir / "console.log").string());
            std::fflush(stdout);
            worst = std::max(worst, rc);
        }
    }
    fmt::print("\n");
    for (const auto& sc : kScenarios) {
        std::vector<bench::RunFigures> figures;
        for (int round = 1; round <= opt.runs; ++round) {
            figures.push_back(bench::RunFigures::read(opt.out / sc.name / fmt::format("run-{}", round) / "figures.txt"));
        }
        const std::size_t median = bench::median_run(figures);
        const fs::path run = opt.out / sc.name / fmt::format("run-{}", median + 1);
        fmt::print("{}", text_of(run / "summary.txt"));
        fmt::print("  (the figures above are of run {} of {}, the median run; frames: {})\n", median + 1, opt.runs,
                   (run / "frames.csv").string());
        for (std::size_t i = 0; i < figures.size(); ++i) {
            fmt::print("  run {}: {}: {}\n", i + 1, figures[i].text(), figures[i].met() ? "met" : "not met");
        }
        fmt::print("{}\n\n", bench::verdict_line(fmt::format("flood {}", sc.name), figures, median));
        std::fflush(stdout);
    }
    return worst;
}

int usage() {
    fmt::print(stderr, "usage: bench_flood [--out DIR] [--frames N] [--pace-ms X] [--fixture PATH] [--runs N] [--between game|sleep]\n"
                       "                   [--scenario prints|words|run|release]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        try {
            if (a == "--out") opt.out = v;
            else if (a == "--scenario") opt.scenario = v;
            else if (a == "--frames") opt.frames = std::stoi(v);
            else if (a == "--pace-ms") opt.pace_ms = std::stod(v);
            else if (a == "--fixture") opt.fixture = v;
            else if (a == "--runs") opt.runs = std::max(1, std::stoi(v));
            else if (a == "--between" && (v == "game" || v == "sleep")) opt.between = v;
            else return usage();
        } catch (const std::exception&) {
            return usage();
        }
    }
    if (opt.scenario.empty()) return run_all(opt);
    for (const auto& sc : kScenarios) {
        if (opt.scenario == sc.name) return run_scenario(opt, sc);
    }
    return usage();
}
