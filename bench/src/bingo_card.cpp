// What a large bingo board costs: the card drawn in one overlay frame, and the bingo progress
// evaluation of the core tick (every square judged, lines tested), on a 12x12 board whose every
// square has three counter groups of 1,000 members each, half of their flags set.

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
    void render(platform::gfx::Frame& frame) override {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(2400, 1400));
        ImGui::Begin("Bingo card");
        (void)kestrune_tessary::bingo_ui::draw_card(frame, *board, marks, marks, nullptr);
        ImGui::End();
    }
};

void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

void BM_DrawCard(benchmark::State& state) {
    World world;
    const bingo::Board board = big_board();
    platform::gfx::GraphicsHook hook;
    auto loop = std::make_unique<CardLoop>();
    loop->board = &board;
    loop->marks.assign(board.cells.size(), 0);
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
BENCHMARK(BM_DrawCard)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProgressEvaluation(benchmark::State& state) {
    World world;
    const bingo::Board board = big_board();
    const bingo::EarnedSet earned;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto marks = kestrune_tessary::core::bingo_marks(board, earned);
        benchmark::DoNotOptimize(bingo::has_complete_line(marks, board.size));
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    record(state, ms);
}
BENCHMARK(BM_ProgressEvaluation)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
