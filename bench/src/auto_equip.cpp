// What auto-equip costs each frame in the world:
// - the drain step with a bag of 2,000 entries: one item applied through the equipment commit
//   per frame (the inventory index is built on every call that finds something queued);
// - the history pass's auto-equip feed over a stream of 20,000 received items (talisman and spell
//   positions, goods-row lookups, the backfill list): the frames of the first catch-up on a
//   connection (each walk takes 2,048 items a frame), and a frame with nothing new.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fixture/room.hpp"
#include "bench/fixture_session.hpp"
#include "bench/session_room.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/delivery/auto_equip.hpp"
#include "platform/host/sim/equipment.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/weapons.hpp"
#include "platform/host/sim/world.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client.hpp"

namespace {

namespace sim = platform::host::sim;
namespace ae = kestrune_tessary::auto_equip;
namespace core = kestrune_tessary::core;
namespace tc = tessary_rs::client;
using namespace std::chrono_literals;

constexpr int kItems = 20'000;
constexpr int kDistinctItems = 64;

// Sorts the samples in place, so their frame order is lost, and reads each percentile by index
// without interpolation: of 200 samples, p50 is element 100, p99 is element 198 and the maximum is
// the last. It needs at least one sample, since an empty vector has no last element to read.
void record(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
}

// The player in the world with the equip tables, the commit and a bag of 2,000 entries.
struct InWorld {
    // The order of these members matters: the world is built from the host, and members are
    // destroyed in reverse, so the equipment and the tables go before the world and the host they
    // were made from. The two optionals are filled in the constructor body, because they are to be
    // built only after the host is installed and the character loaded.
    sim::SimHost host;
    sim::SimWorld world{host};
    std::optional<sim::ParamRepository> params;
    std::optional<sim::SimEquipment> equipment;

    InWorld() {
        host.install();
        world.load_character();
        params.emplace(host);
        params->load(sim::holder::EquipParamWeapon,
                     sim::weapon_table({sim::weapon_type_row(2000000, 1), sim::weapon_type_row(2010000, 1),
                                        sim::weapon_type_row(110000, 33)}));
        params->load(sim::holder::EquipParamProtector, sim::protector_table({sim::protector_row(100000, 0)}));
        params->load(sim::holder::EquipParamAccessory, sim::accessory_table({sim::accessory_row(1000)}));
        std::vector<sim::ParamRow> goods;
        for (int i = 0; i < kDistinctItems; ++i) {
            // Every fourth good is a spell, 16 of the 64, split evenly between the two kinds: i =
            // 1 gives row 4001 with kind 5, i = 5 gives row 4005 with kind 16. The row numbers
            // must agree with the item map in Connected, which points at 4000 + i and 20000 + i by
            // the same rule.
            if (i % 4 == 1) goods.push_back(sim::spell_goods_row(4000 + i, i % 8 == 1 ? 5 : 16, 4000 + i));
            else goods.push_back(sim::GoodsRow{}.row(20000 + i));
        }
        params->load(sim::holder::EquipParamGoods, sim::goods_table(std::move(goods)));
        equipment.emplace(world);
        // 1,998 fillers and the two weapons below make up the 2,000 entries. The filler rows 30000
        // to 31997 overlap none of the goods rows loaded above, and the weapons are placed after
        // them.
        for (std::uint32_t i = 0; i < 1998; ++i) world.place_item(0x40000000 | (30000 + i), 1);
        world.place_item(2000000, 1);
        world.place_item(2010000, 1);
        ae::on_connect(true);
    }
};

// Times one drain step on a bag that is already full. Moving the clock and queueing the weapon
// happen before the timer starts, so only the three auto-equip calls are counted. The auto-equip
// state lives outside InWorld, which is why each benchmark here ends by resetting it.
void BM_AutoEquipDrainStep(benchmark::State& state) {
    InWorld w;
    std::vector<double> ms;
    std::uint32_t next = 0;
    for (auto _ : state) {
        w.host.fake_clock().advance(501ms);
        // The two weapons from the bag take turns, so the same one is never queued twice in a row.
        ae::on_received(next++ % 2 == 0 ? 2000000 : 2010000);
        const auto start = std::chrono::steady_clock::now();
        ae::drain_queue();
        ae::equip_spell();
        ae::backfill_spells();
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    // Commits made during this run, to be held against the iteration count: a figure far below it
    // means that many timed steps equipped nothing.
    state.counters["commits"] = w.equipment->commits();
    record(state, ms);
    ae::test_support::reset();
}
BENCHMARK(BM_AutoEquipDrainStep)->UseManualTime()->Unit(benchmark::kMicrosecond);

fixture::RoomSpec room() { return bench::session_room(kDistinctItems); }

// A session connected to the in-process fixture with 20,000 received items: a quarter spells,
// some talismans, charm satchels and recall pebbles, the rest other goods.
struct Connected {
    // Declared before the session so that it is destroyed after it; the session never outlives the
    // server it is connected to.
    std::unique_ptr<fixture::TestServer> server;
    ::bench::SessionPtr state;

    // The session runs on the caller's clock, held by InWorld in these benchmarks, so InWorld has
    // to be declared first and outlive this object. Each pump call waits for a state that the next
    // step relies on: first the connection, then the arrival of the complete stream.
    explicit Connected(ks_base::FakeClock& clock) {
        server = std::move(*fixture::TestServer::start({.room = room()}));
        state = std::move(*::bench::Session::create(
            clock, ::bench::fixture_services(*server, clock,
                                             std::filesystem::temp_directory_path() / "ks-bench-auto-equip-cache")));
        pump([&] { return state->driver.connected(); });
        std::vector<fixture::SentItem> sent;
        // The ids cycle through the 64 goods, so every id turns up 312 or 313 times in the 20,000
        // items and the stream is full of duplicates.
        for (int i = 0; i < kItems; ++i) sent.push_back({7000 + i % kDistinctItems, -2, 0, 0});
        server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        pump([&] { return client().received_items.size() == static_cast<std::size_t>(kItems); });
        std::unordered_map<std::int64_t, std::uint32_t> map;
        for (int i = 0; i < kDistinctItems; ++i) {
            // The cases do not overlap, as the first takes only odd numbers and the next three
            // only even ones. Of the 64 ids, 16 become spells, 4 the talisman with row 1000, 4
            // satchels, 4 pebbles and 36 other goods. For example, i = 5 maps to goods row 4005
            // and i = 18 to the talisman.
            const std::uint32_t host = i % 4 == 1    ? 0x40000000u + 4000 + i
                                       : i % 16 == 2 ? 0x20000000u + 1000
                                       : i % 16 == 6 ? ae::kCharmSatchel
                                       : i % 16 == 10 ? 0x40000000u + ae::kRecallPebbleRow
                                                      : 0x40000000u + 20000 + i;
            map[7000 + i] = host;
        }
        state->seed.item_map = std::move(map);
        // Set directly, so that the feed starts with the grant mark already at the end of the
        // stream.
        state->receive.granted_through = kItems;
    }
    template <class Done>
    void pump(Done done) {
        ::bench::pump_until(*state, done);
    }
    // Valid only once the constructor has seen the connection established, because the pointer is
    // dereferenced unchecked.
    tc::Client& client() { return *state->driver.connected_client(); }
};

// Each iteration is a whole catch-up, while the samples passed to record are single frames. The
// reported time is therefore per pass and the percentiles are per frame.
void BM_EquipStreamCatchUpFrames(benchmark::State& state) {
    InWorld w;
    Connected c(w.host.fake_clock());
    std::vector<double> ms;
    std::size_t frames_per_pass = 0;
    for (auto _ : state) {
        // A fresh stream state sends the walks back to the first item; without it, every iteration
        // after the first would find nothing left to do.
        c.state->receive.equip_stream = core::EquipStream();
        std::size_t frames = 0;
        std::chrono::steady_clock::duration total{};
        do {
            const auto start = std::chrono::steady_clock::now();
            core::feed_equip_stream(core::tick_context(*c.state), c.state->receive, c.state->seed, c.client());
            const auto t = std::chrono::steady_clock::now() - start;
            total += t;
            ms.push_back(std::chrono::duration<double, std::milli>(t).count());
            // At 2,048 items a frame, the spell walk needs 10 frames for 20,000 items: nine full
            // ones cover 18,432 and the last takes the remaining 1,568.
            ++frames;
        } while (c.state->receive.equip_stream.spells_through < static_cast<std::size_t>(kItems));
        frames_per_pass = frames;
        state.SetIterationTime(std::chrono::duration<double>(total).count());
    }
    state.counters["frames"] = static_cast<double>(frames_per_pass);
    record(state, ms);
    ae::test_support::reset();
}
// Five passes of about 10 frames leave some 50 samples, so p99 falls on element 49, which is also
// the maximum.
BENCHMARK(BM_EquipStreamCatchUpFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EquipStreamNothingNew(benchmark::State& state) {
    InWorld w;
    Connected c(w.host.fake_clock());
    // Catches up outside the timing, so that the samples below hold no backlog frames.
    while (c.state->receive.equip_stream.spells_through < static_cast<std::size_t>(kItems)) {
        core::feed_equip_stream(core::tick_context(*c.state), c.state->receive, c.state->seed, c.client());
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        core::feed_equip_stream(core::tick_context(*c.state), c.state->receive, c.state->seed, c.client());
        const auto t = std::chrono::steady_clock::now() - start;
        ms.push_back(std::chrono::duration<double, std::milli>(t).count());
        state.SetIterationTime(std::chrono::duration<double>(t).count());
    }
    state.counters["spells"] = static_cast<double>(c.state->receive.equip_stream.spell_list.size());
    record(state, ms);
    ae::test_support::reset();
}
BENCHMARK(BM_EquipStreamNothingNew)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
