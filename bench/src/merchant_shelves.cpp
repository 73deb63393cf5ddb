// What the merchant-shelf passes cost on one frame: the preview pass retrying while the message
// repository is not up (1,000 slots), the shop-open repaint of a 2,049-row shelf, and the
// shop-sell scan of a 10,000-row ShopLineupParam. Reported as p50, p99 and max of the frame.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kestrune_tessary/checks/scout_proof.hpp"
#include "kestrune_tessary/host/fmg_inject.hpp"
#include "kestrune_tessary/shops/shop_hints.hpp"
#include "kestrune_tessary/shops/shop_preview.hpp"
#include "kestrune_tessary/shops/shop_sell.hpp"
#include "ks_logic/host/fmg_groups.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/messages.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "shared/log.hpp"

namespace {

namespace sim = platform::host::sim;
namespace kt = kestrune_tessary;
namespace scout = kestrune_tessary::scout_proof;

void report(benchmark::State& state, std::vector<double>& frames_ms) {
    std::sort(frames_ms.begin(), frames_ms.end());
    if (frames_ms.empty()) return;
    const auto at = [&](double q) { return frames_ms[static_cast<std::size_t>(q * (frames_ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = frames_ms.back();
}

template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

scout::ScoutEntry foreign(std::uint32_t i) {
    return scout::ScoutEntry{std::nullopt, fmt::format("Item {}", i), "Player", "Game", 2, true, 1};
}

void reset_all() {
    kt::shop_preview::test_support::reset();
    kt::shop_hints::test_support::reset();
    kt::shop_sell::test_support::reset();
    scout::test_support::reset();
    kt::fmg_inject::test_support::reset_process_state();
}

// `first`: every frame is the pass's first (the texts are built); otherwise the frames after it,
// which keep the built texts while the repository stays down.
void preview_pass_retrying(benchmark::State& state, bool first) {
    shared::log::set_max_level(shared::log::LevelFilter::Off);
    sim::SimHost host;
    host.install();
    sim::ParamRepository params(host);
    reset_all();
    scout::ScoutCache cache;
    kt::shop_preview::PreviewTable table;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        cache.emplace(100000 + i, foreign(i));
        table.emplace_back(100000 + i, 0x40000000u | (100 + i));
    }
    scout::test_support::publish(std::move(cache));
    kt::shop_preview::configure_protected_rows(std::unordered_set<std::uint32_t>{});
    kt::shop_preview::configure(table);
    if (!first) kt::shop_preview::tick();
    std::vector<double> frames_ms;
    for (auto _ : state) {
        state.PauseTiming();
        // The counter gives up after 600 frames; start again then.
        if (first || kt::shop_preview::test_support::latched()) {
            kt::shop_preview::configure(table);
            if (!first) kt::shop_preview::tick();
        }
        state.ResumeTiming();
        frames_ms.push_back(timed([] { benchmark::DoNotOptimize(kt::shop_preview::tick()); }));
    }
    report(state, frames_ms);
    reset_all();
    platform::host::install(nullptr);
}

void BM_PreviewPassFirstFrame_1000Slots(benchmark::State& state) { preview_pass_retrying(state, true); }
BENCHMARK(BM_PreviewPassFirstFrame_1000Slots)->Unit(benchmark::kMillisecond);

void BM_PreviewPassRetrying_1000Slots(benchmark::State& state) { preview_pass_retrying(state, false); }
BENCHMARK(BM_PreviewPassRetrying_1000Slots)->Unit(benchmark::kMillisecond);

void BM_Repaint_2049RowShelf(benchmark::State& state) {
    shared::log::set_max_level(shared::log::LevelFilter::Off);
    sim::SimHost host;
    host.install();
    sim::MessageRepository messages(host);
    sim::ParamRepository params(host);
    sim::EventFlagMan flags(host, {{1040}});
    reset_all();
    constexpr std::uint32_t kRows = 2049;
    std::vector<sim::MessageText> names;
    for (std::uint32_t id = 100; id < 100 + kRows + 10; ++id) {
        names.push_back({id, ks_logic::fmg_groups::text_to_utf16(fmt::format("Goods {}", id))});
    }
    names.push_back({8000, u"Key 8000"});
    names.push_back({10100, u"Ash 10100"});
    for (const std::uint32_t c : {10u, 20u, 24u}) messages.load(c, names);
    std::vector<sim::ParamRow> rows;
    std::unordered_map<std::int64_t, std::uint32_t> loc_flags;
    scout::ScoutCache cache;
    kt::shop_preview::PreviewTable table;
    for (std::uint32_t i = 0; i < kRows; ++i) {
        sim::ShopLineupRow r;
        r.equip_id = static_cast<std::int32_t>(100 + i);
        r.equip_type = 3;
        r.event_flag_for_stock = 1040000 + i;
        rows.push_back(r.row(100000 + i));
        loc_flags.emplace(200000 + i, 1040000 + i);
        cache.emplace(200000 + i, foreign(i));
        table.emplace_back(200000 + i, 0x40000000u | (100 + i));
    }
    params.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
    kt::shop_hints::configure(loc_flags);
    scout::test_support::publish(std::move(cache));
    kt::shop_preview::configure_protected_rows(std::unordered_set<std::uint32_t>{});
    kt::shop_preview::configure(table);
    if (!kt::shop_preview::tick()) state.SkipWithError("the preview pass did not latch");
    std::vector<double> frames_ms;
    for (auto _ : state) {
        // A span longer than 2,049 rows is never taken for the recorded shelf: each open repaints.
        kt::shop_preview::note_shop_open(100000, 100000 + 3000);
        frames_ms.push_back(timed([] { kt::shop_preview::repaint_on_shop_open(); }));
    }
    report(state, frames_ms);
    reset_all();
    platform::host::install(nullptr);
}
BENCHMARK(BM_Repaint_2049RowShelf)->Unit(benchmark::kMillisecond);

void BM_SellScan_10000Rows(benchmark::State& state) {
    shared::log::set_max_level(shared::log::LevelFilter::Off);
    sim::SimHost host;
    host.install();
    sim::ParamRepository params(host);
    sim::EventFlagMan flags(host, {{1040}, {1041}});
    reset_all();
    std::vector<sim::ParamRow> rows;
    std::unordered_map<std::int64_t, std::uint32_t> loc_flags;
    scout::ScoutCache cache;
    for (std::uint32_t i = 0; i < 10000; ++i) {
        sim::ShopLineupRow r;
        r.equip_id = static_cast<std::int32_t>(100 + i);
        r.equip_type = 3;
        if (i % 2 == 0) {
            r.event_flag_for_stock = 1040000 + i / 2;
            loc_flags.emplace(300000 + i, r.event_flag_for_stock);
            if (i % 4 == 0) {
                cache.emplace(300000 + i, scout::ScoutEntry{0x00001000u + i, "Own", "Me", "Game", 1, false, 2});
            } else {
                cache.emplace(300000 + i, foreign(i));
            }
        }
        rows.push_back(r.row(100000 + i));
    }
    params.load(sim::holder::ShopLineupParam, sim::shop_lineup_table(std::move(rows)));
    params.load(sim::holder::EquipParamGoods, sim::goods_table({sim::GoodsRow{}.row(2040)}));
    scout::test_support::publish(std::move(cache));
    kt::shop_sell::configure(loc_flags, {});
    kt::shop_preview::configure({});
    std::vector<double> frames_ms;
    for (auto _ : state) {
        state.PauseTiming();
        params.reload(sim::holder::ShopLineupParam);
        kt::shop_sell::clear_done_latch();
        state.ResumeTiming();
        frames_ms.push_back(timed([] { benchmark::DoNotOptimize(kt::shop_sell::tick()); }));
    }
    report(state, frames_ms);
    reset_all();
    platform::host::install(nullptr);
}
BENCHMARK(BM_SellScan_10000Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
