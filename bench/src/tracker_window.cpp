// What the tracker window costs in one overlay frame on a large seed: 5,000 locations of the own
// slot (half checked) in 29 regions, 400 hints, a session connected over loopback to the
// in-process test server fixture. Three figures:
// - a frame when nothing changed (the summary is the one built before);
// - a frame after one more location was checked (the summary is built again);
// - the summary alone (what a change costs).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "fixture/room.hpp"
#include "bench/fixture_session.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/overlay_steps.hpp"
#include "kestrune_tessary/overlay/tracker_window.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client.hpp"

namespace {

namespace core = kestrune_tessary::core;
namespace tc = tessary_rs::client;

constexpr int kLocations = 5'000;
constexpr int kRegions = 29;
constexpr std::int64_t kFirst = 100'000;

// The id's remainder by 29 picks the region: 100000 leaves 8, hence "Region 08". Neighbouring ids
// fall in different regions.
std::string region_of(std::int64_t id) { return fmt::format("Region {:02}", id % kRegions); }

// Describes a room with one player whose 5,000 locations all hold item 7000 for that same player.
// The index in each location name keeps the names distinct, since they are the keys of a JSON
// object.
fixture::RoomSpec room() {
    boost::json::object locations;
    boost::json::object own;
    for (std::int64_t i = 0; i < kLocations; ++i) {
        locations[fmt::format("{} - Place {} - Item", region_of(kFirst + i), i)] = kFirst + i;
        own[std::to_string(kFirst + i)] = boost::json::object{{"item", 7000}, {"player", 1}, {"flags", 0}};
    }
    boost::json::object doc{
        {"seed_name", "Bench Seed"},
        {"hint_cost", 5},
        {"games", boost::json::object{{"Kestrune", boost::json::object{{"item_name_to_id", boost::json::object{{"Item", 7000}}},
                                                                       {"location_name_to_id", locations}}}}},
        {"players", boost::json::array{boost::json::object{{"slot", 1}, {"team", 0}, {"name", "Tarn"},
                                                           {"game", "Kestrune"}, {"locations", own},
                                                           {"slot_data", boost::json::object{}}}}},
    };
    return *fixture::parse_room(doc);
}

// Starts the server, connects a session to it and fills in the tracker's data by hand. The session
// is declared last and so is destroyed first, while the server and clock it was built with still
// exist.
struct Connected {
    ks_base::FakeClock clock;
    std::unique_ptr<fixture::TestServer> server;
    ::bench::SessionPtr state;

    Connected() {
        server = std::move(*fixture::TestServer::start({.room = room()}));
        state = std::move(*::bench::Session::create(
            clock, ::bench::fixture_services(*server, clock, std::filesystem::temp_directory_path() / "ks-bench-tracker-cache")));
        ::bench::pump_until(*state, [&] { return state->driver.connected(); });
        // There is a client to take only once the pump above has seen the connection made.
        auto& client = *state->driver.connected_client();
        core::SeedConfig seed;
        boost::json::object regions;
        for (std::int64_t i = 0; i < kLocations; ++i) {
            const std::int64_t id = kFirst + i;
            // Even offsets are marked checked straight in the client's map. The odd ones are left
            // for the frames that check one more location.
            if (i % 2 == 0) client.location_checked[id] = true;
            seed.location_regions.emplace(id, region_of(id));
            if (i % 5 == 0) seed.progression_surface.insert(id);
            // Makes an empty array for the region and discards whatever was there. The ids are
            // therefore added in a second pass: adding them here would lose all but the last of
            // each region.
            regions[region_of(id)].emplace_array().clear();
        }
        for (std::int64_t i = 0; i < kLocations; ++i) regions[region_of(kFirst + i)].as_array().push_back(kFirst + i);
        // Regions 0, 2, up to 28 get an open flag: 15 of the 29.
        for (int r = 0; r < kRegions; r += 2) {
            seed.region_locks.region_open_flags[fmt::format("Region {:02} Lock", r)] = 7'000'000 + r;
        }
        const boost::json::value value(regions);
        state->view.tracker_regions = ks_logic::tracker::build_region_groups(&value, nullptr, nullptr);
        state->seed.seed_config = std::move(seed);
        // Offsets 1, 13, 25 and so on give 417 hints, all on odd offsets and so on locations not
        // yet checked. The last field alternates: true for 1, false for 13, true for 25.
        for (std::int64_t i = 1; i < kLocations; i += 12) {
            state->view.hinted_locations[kFirst + i] = {"Item", "Tarn", kFirst + i, true, i % 24 == 1};
        }
    }
};

// Draws only the tracker window, through the same step table as the overlay. The session pointer
// does not own its target and must be set before the first frame.
struct TrackerLoop : platform::gfx::RenderLoop {
    ::bench::Session* state = nullptr;
    // The tracker's step of the overlay frame, as start-up registered it.
    void render(platform::gfx::Frame& frame) override {
        core::OverlayStepInput input;
        input.frame = &frame;
        (void)core::run_overlay_step(core::OverlaySlot::tracker_window, *state, input);
    }
};

// Sorts the samples in place and reads the figures by index, so there must be at least one. With
// 300 samples the median is index 150, the 99th percentile index 297 and the maximum index 299.
void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

// Shared body of the two frame benchmarks. The session is declared before the hook and renderer,
// so it outlives the loop that holds a bare pointer to it.
void tracker_frames(benchmark::State& bench, bool check_each_frame) {
    Connected c;
    c.state->view.tracker_open = true;
    platform::gfx::GraphicsHook hook;
    auto loop = std::make_unique<TrackerLoop>();
    loop->state = c.state.get();
    (void)hook.install(std::move(loop));
    platform::gfx::HeadlessRenderer renderer(hook, {.display_width = 2560, .display_height = 1440});
    // Two frames run before the timed loop, so the cost of the first drawing is not among the
    // samples.
    renderer.run_frames(2);
    auto& client = *c.state->driver.connected_client();
    // Starts at the first odd offset and steps by two, so each pass checks a location that was
    // still unchecked. 300 passes end at offset 599, far inside the 5,000.
    std::int64_t next = kFirst + 1;
    std::vector<double> ms;
    for (auto _ : bench) {
        if (check_each_frame) {
            client.location_checked[next] = true;
            next += 2;
        }
        renderer.run_frames(1);
        // The time spent in the render loop is reported instead of the wall time of run_frames,
        // which is why both registrations use manual time. The benchmark takes seconds, the
        // counters milliseconds.
        const auto t = renderer.last_frame().loop_time;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        bench.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(bench, ms);
}

void BM_TrackerFrameUnchanged(benchmark::State& bench) { tracker_frames(bench, false); }
BENCHMARK(BM_TrackerFrameUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_TrackerFrameAfterACheck(benchmark::State& bench) { tracker_frames(bench, true); }
BENCHMARK(BM_TrackerFrameAfterACheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// Times the summary without drawing a window. Its inputs point into the session and at locals of
// this function, all of which live through the loop.
void BM_TrackerSummary(benchmark::State& bench) {
    Connected c;
    const auto& client = *c.state->driver.connected_client();
    std::vector<std::int64_t> checked, missing;
    // The client's map holds a flag for each location, so one walk splits it into both lists.
    for (const auto& [id, is_checked] : client.location_checked) (is_checked ? checked : missing).push_back(id);
    std::set<std::string> open;
    // The odd regions, 14 in all, count as open: exactly those given no open flag in Connected.
    for (int r = 1; r < kRegions; r += 2) open.insert(fmt::format("Region {:02}", r));
    core::TrackerSummaryInputs in;
    in.checked = checked;
    in.missing = missing;
    in.unobtainable = &c.state->view.tracker_regions.hidden;
    in.location_regions = &c.state->seed.seed_config->location_regions;
    in.surface = &c.state->seed.seed_config->progression_surface;
    in.open_regions = &open;
    in.hinted = &c.state->view.hinted_locations;
    in.groups = &c.state->view.tracker_regions.location_regions;
    for (auto _ : bench) {
        // Each pass starts from a new build object, so no pass profits from the one before.
        // SIZE_MAX puts no practical limit on the work of the single call.
        core::TrackerSummaryBuild build(in);
        benchmark::DoNotOptimize(core::build_tracker_summary(build, SIZE_MAX));
    }
}
BENCHMARK(BM_TrackerSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
