// What the check lots cost a frame: the neutralise pass over 5,000 lots of 8 slots each (every
// slot rewritten, as after a table reload), as one frame's slice and as the whole pass over its
// frames, and the hover probe's price per recorded message lookup beside the same lookup unhooked.

#include <benchmark/benchmark.h>

#include <vector>

#include "kestrune_tessary/checks/check_lots.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/core/host_wiring.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "shared/probes.hpp"

namespace {

namespace sim = platform::host::sim;
namespace cl = kestrune_tessary::check_lots;

constexpr std::uint32_t kLots = 5000;
constexpr std::uint32_t kPlaceholder = 1900;

// The game's lot table of 5,000 lots of 8 goods slots, every slot listed as a check.
struct LotGame {
    LotGame() : params(host) {
        host.install();
        std::vector<sim::ParamRow> rows;
        cl::LotTable table;
        for (std::uint32_t i = 0; i < kLots; ++i) {
            sim::ItemLotRow lot;
            for (int n = 0; n < 8; ++n) {
                lot.item_ids[n] = 4000 + n;
                lot.categories[n] = 1;
            }
            rows.push_back(lot.row(10000 + i * 10));
            table[10000 + i * 10] = {1, 2, 3, 4, 5, 6, 7, 8};
        }
        params.load(sim::holder::ItemLotParam_map, sim::item_lot_table(std::move(rows)));
        params.load(sim::holder::ItemLotParam_enemy, sim::item_lot_table({}));
        cl::configure(std::move(table), {}, {}, {}, kPlaceholder);
    }
    ~LotGame() {
        cl::test_support::reset();
        platform::host::install(nullptr);
    }
    // The host reloads the table: every slot changes again, and the pass starts over.
    void rearm() {
        params.reload(sim::holder::ItemLotParam_map);
        cl::clear_neutralise_latch();
    }
    sim::SimHost host;
    sim::ParamRepository params;
};

// One frame's slice of the pass: what the frame that runs it pays.
void BM_Neutralise_OneFrame(benchmark::State& state) {
    LotGame game;
    for (auto _ : state) {
        state.PauseTiming();
        game.rearm();
        state.ResumeTiming();
        benchmark::DoNotOptimize(cl::neutralise());
    }
}
BENCHMARK(BM_Neutralise_OneFrame)->Unit(benchmark::kMillisecond);

// The whole pass over 5,000 lots of 8 slots, frame after frame until it is done.
void BM_Neutralise_5000LotsOf8Slots(benchmark::State& state) {
    LotGame game;
    int frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        game.rearm();
        state.ResumeTiming();
        frames = 1;
        while (!cl::neutralise()) ++frames;
    }
    state.counters["frames"] = frames;
    state.counters["slots"] = kLots * 8;
}
BENCHMARK(BM_Neutralise_5000LotsOf8Slots)->Unit(benchmark::kMillisecond);

std::vector<sim::MessageText> names() {
    std::vector<sim::MessageText> out;
    for (std::uint32_t id = 100; id <= 179; ++id) out.push_back({id, u"Goods"});
    out.push_back({8000, u"Key"});
    out.push_back({10100, u"Ash"});
    return out;
}

void lookups(benchmark::State& state, bool recorded) {
    sim::SimHost host;
    host.install();
    sim::MessageRepository messages(host);
    messages.load(10, names());
    kestrune_tessary::core::register_host_slots();
    kestrune_tessary::detour::test_support::reset_process_state();
    kestrune_tessary::fmg_inject::test_support::reset_process_state();
    if (recorded) {
        shared::probes::set_from_config({{"hover", true}});
        kestrune_tessary::hover_probe::install();
        kestrune_tessary::hover_probe::start_recording(0, 1);
    }
    std::uint32_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(messages.search(10, 100 + n % 80));
        // A frame's buffer holds 8192 lookups; the frame log empties it.
        if (recorded && ++n % 8000 == 0) {
            state.PauseTiming();
            kestrune_tessary::hover_probe::reset_frame();
            kestrune_tessary::hover_probe::start_recording(0, 1);
            state.ResumeTiming();
        }
    }
    shared::probes::set_from_config({});
    kestrune_tessary::detour::test_support::reset_process_state();
    platform::host::install(nullptr);
}

void BM_Lookup_Unhooked(benchmark::State& state) { lookups(state, false); }
void BM_Lookup_RecordedByHoverProbe(benchmark::State& state) { lookups(state, true); }
BENCHMARK(BM_Lookup_Unhooked);
BENCHMARK(BM_Lookup_RecordedByHoverProbe);

}  // namespace

BENCHMARK_MAIN();
