// What the merchant-shelf passes cost on each frame: the preview pass building its texts and
// retrying while the message repository is not up (1,000 slots), the same pass publishing them
// into an up repository, the shop-open repaint of a 2,049-row shelf, and the shop-sell pass over
// a 10,000-row ShopLineupParam. The passes go on over several frames; every frame of a pass is
// timed and reported as p50, p99 and max, with the number of frames a pass took.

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
#include "ks_base/log.hpp"

namespace {

namespace sim = platform::host::sim;
namespace kt = kestrune_tessary;
namespace scout = kestrune_tessary::scout_proof;

// The empty check has to stay ahead of `at` and `back()`, which both need a sample; a benchmark
// that was skipped before its first frame arrives here with none. Indices round down from q * (n -
// 1): 1,000 frames give p50 at 499 and p99 at 989.
void report(benchmark::State& state, std::vector<double>& frames_ms) {
    std::sort(frames_ms.begin(), frames_ms.end());
    if (frames_ms.empty()) return;
    const auto at = [&](double q) { return frames_ms[static_cast<std::size_t>(q * (frames_ms.size() - 1))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = frames_ms.back();
}

// Returns milliseconds and leaves the library's own timing alone. The benchmarks here keep the
// library clock for whole iterations and use this for single frames, which appear only in the
// counters.
template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Only the item name varies with `i`, which makes every built text different.
scout::ScoutEntry foreign(std::uint32_t i) {
    return scout::ScoutEntry{std::nullopt, fmt::format("Item {}", i), "Player", "Game", 2, true, 1};
}

// These modules keep their state outside the benchmark functions. Each benchmark calls this before
// its set-up and again at its end, so that no cache, latch or injected text carries over to the
// next one.
void reset_all() {
    kt::shop_preview::test_support::reset();
    kt::shop_hints::test_support::reset();
    kt::shop_sell::test_support::reset();
    scout::test_support::reset();
    kt::fmg_inject::test_support::reset_process_state();
}

// `first`: the frames that build the texts and the first injection attempt; otherwise the
// frames after it, which keep the built texts while the repository stays down.
void preview_pass_retrying(benchmark::State& state, bool first) {
    // Logging is switched off so that writing lines does not add to the frame times.
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    sim::SimHost host;
    host.install();
    // No `MessageRepository` is created in this function, unlike in the publishing and repaint
    // benchmarks; that is what keeps the injection retrying.
    sim::ParamRepository params(host);
    reset_all();
    scout::ScoutCache cache;
    kt::shop_preview::PreviewTable table;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        cache.emplace(100000 + i, foreign(i));
        // The low part stays far below bit 30, so the OR works as an addition: i = 0 gives
        // 0x40000064. The location has to be the one used as the cache key above, as it is what
        // ties a slot to its scouted item.
        table.emplace_back(100000 + i, 0x40000000u | (100 + i));
    }
    scout::test_support::publish(std::move(cache));
    kt::shop_preview::configure_protected_rows(std::unordered_set<std::uint32_t>{});
    // Brings the pass to the point where the texts are built and one injection has been tried.
    // `table` is not moved from, so the pass can be started again as often as needed.
    const auto build = [&] {
        kt::shop_preview::configure(table);
        do {
            kt::shop_preview::tick();
        } while (kt::shop_preview::test_support::building());
        kt::shop_preview::tick();  // the first injection attempt
    };
    // Done ahead of the loop, so that the first timed frame is already a retry.
    if (!first) build();
    std::vector<double> frames_ms;
    std::size_t passes = 0;
    for (auto _ : state) {
        // Here one iteration is a whole pass of several frames; in the retrying variant it is a
        // single frame.
        if (first) {
            state.PauseTiming();
            kt::shop_preview::configure(table);
            state.ResumeTiming();
            ++passes;
            do {
                frames_ms.push_back(timed([] { benchmark::DoNotOptimize(kt::shop_preview::tick()); }));
            } while (kt::shop_preview::test_support::building());
            // One frame more after the building is over: the first injection attempt.
            frames_ms.push_back(timed([] { benchmark::DoNotOptimize(kt::shop_preview::tick()); }));
            continue;
        }
        state.PauseTiming();
        // The counter gives up after 600 frames; start again then.
        if (kt::shop_preview::test_support::latched()) build();
        state.ResumeTiming();
        frames_ms.push_back(timed([] { benchmark::DoNotOptimize(kt::shop_preview::tick()); }));
    }
    // Average frames per pass. `passes` stays 0 in the retrying variant, which then has no such
    // counter.
    if (passes > 0) state.counters["frames"] = static_cast<double>(frames_ms.size()) / static_cast<double>(passes);
    report(state, frames_ms);
    reset_all();
    // The host is a local variable, so it is uninstalled while it still exists; the resets above
    // run before that, with the host still in place.
    platform::host::install(nullptr);
}

void BM_PreviewPassFirstFrames_1000Slots(benchmark::State& state) { preview_pass_retrying(state, true); }
BENCHMARK(BM_PreviewPassFirstFrames_1000Slots)->Unit(benchmark::kMillisecond);

void BM_PreviewPassRetrying_1000Slots(benchmark::State& state) { preview_pass_retrying(state, false); }
BENCHMARK(BM_PreviewPassRetrying_1000Slots)->Unit(benchmark::kMillisecond);

// The whole pass with the message repository up: the build frames and the frame that publishes
// the three categories.
void BM_PreviewPassPublishing_1000Slots(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    sim::SimHost host;
    host.install();
    sim::MessageRepository messages(host);
    sim::ParamRepository params(host);
    reset_all();
    std::vector<sim::MessageText> texts;
    // Ids 100 to 1099 cover the 1,000 items of the table, so each slot has an existing text.
    for (std::uint32_t id = 100; id < 1100; ++id) {
        texts.push_back({id, ks_logic::fmg_groups::text_to_utf16(fmt::format("Goods {}", id))});
    }
    // The ids every build has, by which the message repository is recognised.
    texts.push_back({8000, u"Key 8000"});
    texts.push_back({10100, u"Ash 10100"});
    scout::ScoutCache cache;
    kt::shop_preview::PreviewTable table;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        cache.emplace(100000 + i, foreign(i));
        table.emplace_back(100000 + i, 0x40000000u | (100 + i));
    }
    scout::test_support::publish(std::move(cache));
    kt::shop_preview::configure_protected_rows(std::unordered_set<std::uint32_t>{});
    std::vector<double> frames_ms;
    std::size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration published into these categories, so the plain texts are loaded
        // again and the injection state is cleared; together with `configure` this makes every
        // iteration a full pass from the start.
        for (const std::uint32_t c : {10u, 20u, 24u}) messages.load(c, texts);
        kt::fmg_inject::test_support::reset_process_state();
        kt::shop_preview::configure(table);
        state.ResumeTiming();
        ++passes;
        bool latched = false;
        // `tick` returns true once the pass has latched. The cap of 100 frames turns a pass that
        // never gets there into an error instead of an endless loop.
        for (int frame = 0; frame < 100 && !latched; ++frame) {
            frames_ms.push_back(timed([&] { latched = kt::shop_preview::tick(); }));
        }
        if (!latched) {
            state.SkipWithError("the preview pass did not latch");
            // `SkipWithError` does not leave the loop by itself.
            break;
        }
    }
    if (passes > 0) state.counters["frames"] = static_cast<double>(frames_ms.size()) / static_cast<double>(passes);
    report(state, frames_ms);
    reset_all();
    platform::host::install(nullptr);
}
BENCHMARK(BM_PreviewPassPublishing_1000Slots)->Unit(benchmark::kMillisecond);

void BM_Repaint_2049RowShelf(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
    sim::SimHost host;
    host.install();
    sim::MessageRepository messages(host);
    sim::ParamRepository params(host);
    sim::EventFlagMan flags(host, {{1040}});
    reset_all();
    constexpr std::uint32_t kRows = 2049;
    std::vector<sim::MessageText> names;
    // Ids 100 to 2158: one for each of the 2,049 rows, and ten to spare.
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
    // One index ties all the tables together. For i = 5: row 100005 sells goods 105 with stock
    // flag 1040005, that flag belongs to location 200005, and the preview table maps this location
    // to 0x40000069.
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
    kt::shop_hints::CheckFlagMap hint_flags;
    (void)kt::shop_hints::turn_round(loc_flags, hint_flags, loc_flags.size());
    // Takes over the map that `turn_round` has just filled from the location flags.
    kt::shop_hints::configure(std::move(hint_flags));
    scout::test_support::publish(std::move(cache));
    kt::shop_preview::configure_protected_rows(std::unordered_set<std::uint32_t>{});
    kt::shop_preview::configure(table);
    bool latched = false;
    // The repaint is measured on a finished preview pass, so the pass is run to its latch here,
    // untimed.
    for (int frame = 0; frame < 100 && !latched; ++frame) latched = kt::shop_preview::tick();
    // An error set before the loop keeps the loop from running at all; `passes` is then 0 and
    // there are no frames, which the checks at the end allow for.
    if (!latched) state.SkipWithError("the preview pass did not latch");
    std::vector<double> frames_ms;
    std::size_t passes = 0;
    for (auto _ : state) {
        // A span longer than 2,049 rows is never taken for the recorded shelf: each open repaints.
        kt::shop_preview::note_shop_open(100000, 100000 + 3000);
        ++passes;
        // One open is repainted over several frames, so it repaints until no shelf is pending. The
        // body runs at least once, which gives every pass a sample.
        do {
            frames_ms.push_back(timed([] { kt::shop_preview::repaint_on_shop_open(); }));
        } while (kt::shop_preview::test_support::shelf_pending());
    }
    if (passes > 0) state.counters["frames"] = static_cast<double>(frames_ms.size()) / static_cast<double>(passes);
    report(state, frames_ms);
    reset_all();
    platform::host::install(nullptr);
}
BENCHMARK(BM_Repaint_2049RowShelf)->Unit(benchmark::kMillisecond);

void BM_SellPass_10000Rows(benchmark::State& state) {
    ks_base::log::set_max_level(ks_base::log::LevelFilter::Off);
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
        // Half the rows have a stock flag and a location; those alternate between own and foreign
        // items. Row i = 4 has flag 1040002 and an own entry with 0x1004, i = 6 has flag 1040003
        // and the foreign "Item 6", and i = 5 has neither flag nor location. That makes 2,500 own,
        // 2,500 foreign and 5,000 plain rows.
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
    // An empty preview table, so that no previews are set up beside the sell pass.
    kt::shop_preview::configure({});
    std::vector<double> frames_ms;
    std::size_t passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The table is reloaded and the done latch cleared, untimed, so that each iteration
        // measures a full pass over fresh rows and not a pass that already counts as done.
        params.reload(sim::holder::ShopLineupParam);
        kt::shop_sell::clear_done_latch();
        state.ResumeTiming();
        ++passes;
        // Set by `tick` on the frame that finishes the pass. The loop below has no frame cap and
        // ends only then.
        bool done = false;
        while (!done) frames_ms.push_back(timed([&] { done = kt::shop_sell::tick(); }));
    }
    if (passes > 0) state.counters["frames"] = static_cast<double>(frames_ms.size()) / static_cast<double>(passes);
    report(state, frames_ms);
    reset_all();
    platform::host::install(nullptr);
}
BENCHMARK(BM_SellPass_10000Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
