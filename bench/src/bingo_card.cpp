// What a large bingo board costs: the card drawn in one overlay frame (counting the counter
// squares itself, or showing the core tick's counts), a whole evaluation of the board (every
// square judged, lines tested, as the goal does it) and one tick of phase 31's pass over it, on a
// 12x12 board whose every square has three counter groups of 1,000 members each, half of their
// flags set.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kestrune_tessary/bingo/bingo_ui.hpp"
#include "kestrune_tessary/core/bingo_progress.hpp"
#include "ks_logic/bingo/lines.hpp"
#include "platform/gfx/graphics_hook.hpp"
#include "platform/gfx/headless_renderer.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"

namespace {

namespace bingo = ks_logic::bingo;
namespace sim = platform::host::sim;

constexpr std::uint64_t kSide = 12;
constexpr std::uint32_t kMembers = 1000;
constexpr std::uint32_t kFirstBlock = 100;

// Flags of square s, group g, member m live in block kFirstBlock + s * 3 + g.
bingo::Board big_board() {
    bingo::Board board;
    board.size = kSide;
    board.version = 3;
    board.goal = "line";
    for (std::uint32_t s = 0; s < kSide * kSide; ++s) {
        bingo::Cell cell;
        cell.location = 100000 + s;
        cell.region = "Region";
        cell.label = "Defeat a great many foes across the lands between";
        for (std::uint32_t g = 0; g < 3; ++g) {
            bingo::CounterGroup group{kMembers, {}};
            for (std::uint32_t m = 0; m < kMembers; ++m) {
                group.members.push_back({(kFirstBlock + s * 3 + g) * 1000 + m, "Region", "Foe", 1, 0});
            }
            cell.counter.push_back(std::move(group));
        }
        board.cells.push_back(std::move(cell));
    }
    return board;
}

struct World {
    World() {
        host.install();
        std::vector<sim::FlagBlock> blocks;
        for (std::uint32_t b = 0; b < kSide * kSide * 3; ++b) blocks.push_back({kFirstBlock + b});
        flags = std::make_unique<sim::EventFlagMan>(host, blocks);
        for (std::uint32_t b = 0; b < kSide * kSide * 3; ++b) {
            for (std::uint32_t m = 0; m < kMembers; m += 2) flags->set((kFirstBlock + b) * 1000 + m, true);
        }
    }
    sim::SimHost host{[] {
        sim::SimHost::Options o;
        o.build = std::nullopt;
        return o;
    }()};
    std::unique_ptr<sim::EventFlagMan> flags;
};

struct CardLoop : platform::gfx::RenderLoop {
    const bingo::Board* board = nullptr;
    std::vector<std::uint8_t> marks;
    const std::vector<kestrune_tessary::bingo_ui::ProgressPairs>* progress = nullptr;
    void render(platform::gfx::Frame& frame) override {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(2400, 1400));
        ImGui::Begin("Bingo card");
        (void)kestrune_tessary::bingo_ui::draw_card(frame, *board, marks, marks, nullptr, progress);
        ImGui::End();
    }
};

void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

// The card counting every counter member's flag itself (no tick's pass handed in), and the card
// showing what the core tick's last pass counted.
void draw_card_frames(benchmark::State& state, bool counted_by_tick) {
    World world;
    const bingo::Board board = big_board();
    kestrune_tessary::bingo_state::BingoPass pass;
    kestrune_tessary::core::start_bingo_pass(board, pass);
    while (!kestrune_tessary::core::advance_bingo_pass(board, {}, pass)) {
    }
    platform::gfx::GraphicsHook hook;
    auto loop = std::make_unique<CardLoop>();
    loop->board = &board;
    loop->marks.assign(board.cells.size(), 0);
    if (counted_by_tick) loop->progress = &pass.progress;
    (void)hook.install(std::move(loop));
    platform::gfx::HeadlessRenderer renderer(hook, {.display_width = 2560, .display_height = 1440});
    renderer.run_frames(2);
    std::vector<double> ms;
    for (auto _ : state) {
        renderer.run_frames(1);
        const auto t = renderer.last_frame().loop_time;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
}

void BM_DrawCard(benchmark::State& state) { draw_card_frames(state, false); }
BENCHMARK(BM_DrawCard)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProgressEvaluation(benchmark::State& state) {
    World world;
    const bingo::Board board = big_board();
    const bingo::EarnedSet earned;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> marks;
        marks.reserve(board.cells.size());
        for (const auto& cell : board.cells) marks.push_back(kestrune_tessary::core::bingo_square_complete(cell, earned) ? 1 : 0);
        benchmark::DoNotOptimize(bingo::has_complete_line(marks, board.size));
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
}
BENCHMARK(BM_ProgressEvaluation)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DrawCardCountedByTick(benchmark::State& state) { draw_card_frames(state, true); }
BENCHMARK(BM_DrawCardCountedByTick)->UseManualTime()->Unit(benchmark::kMillisecond);

// Phase 31's pass as the tick runs it: one tick's share of the squares, a new pass once one has
// finished. `ticks_per_pass` is how many ticks a whole board takes.
void BM_ProgressPassTick(benchmark::State& state) {
    World world;
    const bingo::Board board = big_board();
    const bingo::EarnedSet earned;
    kestrune_tessary::bingo_state::BingoPass pass;
    std::vector<double> ms;
    unsigned ticks = 0;
    unsigned ticks_per_pass = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        kestrune_tessary::core::start_bingo_pass(board, pass);
        const bool done = kestrune_tessary::core::advance_bingo_pass(board, earned, pass);
        const auto t = std::chrono::steady_clock::now() - start;
        ++ticks;
        if (done) {
            benchmark::DoNotOptimize(bingo::has_complete_line(pass.marks, board.size));
            ticks_per_pass = ticks;
            ticks = 0;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
    state.counters["ticks_per_pass"] = ticks_per_pass;
}
BENCHMARK(BM_ProgressPassTick)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
