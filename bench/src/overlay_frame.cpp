// What one overlay frame costs the render thread: the shell with the client window and a full
// connection log (1000 lines of mixed pieces, every line laid out each frame), with the console
// open. Only the render loop's own part of the frame is timed (before_render and render); the
// headless hook's reading of the draw data, which tests use, is not.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "shared/core.hpp"
#include "shared/core_driver.hpp"
#include "shared/error_display.hpp"
#include "shared/overlay.hpp"

namespace {

namespace tc = tessary_rs::client;

// Carries the driver and nothing else: update does nothing, so the log stays exactly as fill_log
// left it from the first frame to the last.
class BenchSession final : public shared::core::Session {
public:
    explicit BenchSession(shared::core::ConnectionDriver d) : driver(std::move(d)) {}
    void update(bool) override {}
    shared::core::ConnectionDriver* connection_driver() override { return &driver; }
    shared::core::ConnectionDriver driver;
};

shared::core::ConnectionDriver offline_driver() {
    // Every service is a local stub. Loading yields a default config, saving reports success
    // without writing, and start_connection returns an empty optional, so no client state ever
    // comes from here.
    shared::core::DriverServices services;
    services.clock = &ks_base::system_clock();
    services.load_config = [] { return std::expected<shared::config::RawConfig, ks_base::Error>(shared::config::RawConfig{}); };
    services.save_config = [](const shared::config::RawConfig&) { return std::expected<void, ks_base::Error>(); };
    services.start_connection = [](auto, const auto&) { return std::optional<tc::ClientState>(); };
    shared::config::RawConfig config;
    config.slot = "Tarn";
    return shared::core::ConnectionDriver(tessary_rs::intern("Kestrune"), config, std::move(services));
}

void fill_log(shared::core::ConnectionDriver& d, int lines) {
    auto me = std::make_shared<tc::PlayerRecord>();
    me->alias = "Tarn";
    me->name = tessary_rs::intern("Tarn");
    auto other = std::make_shared<tc::PlayerRecord>();
    other->alias = "Wren";
    other->name = tessary_rs::intern("Wren");
    for (int i = 0; i < lines; ++i) {
        tc::RichText line;
        tc::print::ItemSend send;
        send.receiving = i % 2 ? me : other;
        send.item.sender = i % 3 ? other : me;
        line.fields = send;
        tc::part::Item item;
        // The index makes each item name different, so no two lines carry the same text.
        item.name = tessary_rs::intern(fmt::format("Golden Seed of the Ancient Tree {}", i));
        item.progression = i % 4 == 0;
        line.parts = {tc::part::Player{send.item.sender}, tc::part::Plain{" found their "}, item,
                      tc::part::Plain{" for "}, tc::part::Player{send.receiving}, tc::part::Plain{" at "},
                      tc::part::Location{tessary_rs::intern("Stormveil Castle - Gateside Chamber"), i, me}};
        shared::core::log_rich(d, std::move(line));
    }
}

void BM_OverlayFrame(benchmark::State& state) {
    auto session = std::make_unique<BenchSession>(offline_driver());
    // The log is filled before the session moves into the handle, because the unique_ptr is null
    // after that.
    fill_log(session->driver, static_cast<int>(state.range(0)));
    shared::CoreHandle handle(std::move(session));
    platform::gfx::GraphicsHook hook;
    auto loop = std::make_unique<shared::error_display::ErrorDisplay>(shared::overlay::Overlay(), handle);
    // Taken before the move into the hook, since loop is null afterwards; the console is switched
    // on through this pointer.
    auto* display = loop.get();
    (void)hook.install(std::move(loop));
    platform::gfx::HeadlessRenderer renderer(hook, {.display_width = 2560, .display_height = 1440});
    // Three frames run before the console opens and three after, so first-time work on either
    // layout stays out of the samples.
    renderer.run_frames(3);
    display->overlay()->console_open = true;
    display->overlay()->connect_prompted = true;
    renderer.run_frames(3);
    std::vector<double> ms;
    for (auto _ : state) {
        renderer.run_frames(1);
        // Only loop_time is handed over, in seconds, which is why the benchmark must be registered
        // with UseManualTime.
        auto t = renderer.last_frame().loop_time;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    std::sort(ms.begin(), ms.end());
    // Indexes into the sorted samples: 1000 of them give element 500 for p50 and 990 for p99.
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_OverlayFrame)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
