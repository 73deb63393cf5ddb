// What the world-entry frame of the parameter tweaks costs: the notification ticker's first slice
// of five item tables of 30,000 rows together and the requirement zeroing of every weapon and
// spell row, run again after each reload of the tables. Reported as p50, p99 and max of the frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kestrune_tessary/gameplay/no_weapon_reqs.hpp"
#include "kestrune_tessary/gameplay/notif_ticker.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace {

namespace sim = platform::host::sim;
namespace kt = kestrune_tessary;

// The tables world_entry reloads. It must name each table the constructor loads, or a table left
// out would keep the previous iteration's changes.
constexpr std::uint32_t kHolders[] = {sim::holder::EquipParamGoods, sim::holder::EquipParamWeapon,
                                      sim::holder::EquipParamProtector, sim::holder::EquipParamAccessory,
                                      sim::holder::EquipParamGem, sim::holder::Magic};

// Builds rows that are all alike: zeroed except for one 0xFF byte at the given offset, which must
// lie below size. Ids count up from 1000, so 500 rows get 1000 to 1499.
sim::ParamTable table(const char* type, std::uint32_t size, std::uint32_t rows, std::size_t byte) {
    sim::ParamTable t{type, size, {}, {}};
    auto bytes = sim::RowBytes(size);
    bytes.put(byte, std::uint8_t{0xFF});
    for (std::uint32_t i = 0; i < rows; ++i) t.rows.push_back(bytes.row(1000 + i));
    return t;
}

struct TweakGame {
    TweakGame() : world(host), params(host) {
        host.install();
        world.load_character();
        // The five item tables add up to 3 x 8000 + 2 x 3000 = 30,000 rows; the 500 spell rows
        // come on top.
        params.load(sim::holder::EquipParamGoods, table("EQUIP_PARAM_GOODS_ST", 0xB0, 8000, 111));
        params.load(sim::holder::EquipParamWeapon, table("EQUIP_PARAM_WEAPON_ST", 0x200, 8000, 265));
        params.load(sim::holder::EquipParamProtector, table("EQUIP_PARAM_PROTECTOR_ST", 0x100, 8000, 227));
        params.load(sim::holder::EquipParamAccessory, table("EQUIP_PARAM_ACCESSORY_ST", 0x50, 3000, 64));
        params.load(sim::holder::EquipParamGem, table("EQUIP_PARAM_GEM_ST", 0x60, 3000, 52));
        params.load(sim::holder::Magic, table("MAGIC_PARAM_ST", 0x40, 500, 34));
        kt::no_weapon_reqs::set_enabled(true);
    }
    // The tweak switches and latches live outside this object, so they are put back here. The host
    // is uninstalled in the body, while the members still exist.
    ~TweakGame() {
        kt::no_weapon_reqs::set_enabled(false);
        kt::no_weapon_reqs::clear_latch();
        kt::notif_ticker::clear_latch();
        platform::host::install(nullptr);
    }
    // A load put every table back and the world entry cleared the latches.
    void world_entry() {
        for (const auto holder : kHolders) params.reload(holder);
        kt::notif_ticker::clear_latch();
        kt::no_weapon_reqs::clear_latch();
    }
    // Declared first because world and params are built from it; members are destroyed in reverse,
    // so it also outlives them.
    sim::SimHost host;
    sim::SimWorld world;
    sim::ParamRepository params;
};

void BM_WorldEntryFrame_Ticker30000Rows_RequirementZeroing(benchmark::State& state) {
    TweakGame game;
    std::vector<double> frames_ms;
    for (auto _ : state) {
        // The reload is kept out of the library's own timing; the samples below have their own
        // clock around the two apply calls.
        state.PauseTiming();
        game.world_entry();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Each tweak is applied once per iteration, right after its latch was cleared, as on the
        // first frame in the world.
        kt::no_weapon_reqs::apply();
        kt::notif_ticker::apply();
        frames_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(frames_ms.begin(), frames_ms.end());
    if (!frames_ms.empty()) {
        // Rounds down to an existing sample: with 100 samples, p50 is index 49 (49.5) and p99 is
        // index 98 (98.01). The empty check above matters because size() - 1 would wrap around at
        // zero.
        const auto at = [&](double q) { return frames_ms[static_cast<std::size_t>(q * (frames_ms.size() - 1))]; };
        state.counters["p50_ms"] = at(0.50);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = frames_ms.back();
    }
}
BENCHMARK(BM_WorldEntryFrame_Ticker30000Rows_RequirementZeroing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
