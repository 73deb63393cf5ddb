// Figures for two per-frame costs of the core session, on a session connected over loopback to
// the in-process test server fixture:
// - the history pass's feeds (smithing-stone tally and Lothewood fragment sum) over a stream of
//   20,000 received items: the first pass on a connection counts them all, later passes only the
//   items that arrived since;
// - the log window's part texts: one overlay frame draws 1,000 log lines that each name a
//   decorated location of this world (`format_message_part` per part).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

#include "fixture/room.hpp"
#include "bench/fixture_session.hpp"
#include "fixture/test_server.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/message_part.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/gameplay/stone_upgrade.hpp"
#include "ks_base/clock.hpp"
#include "shared/core_driver.hpp"
#include "tessary_rs/client.hpp"
#include "tessary_rs/client/requests.hpp"

namespace {

namespace core = kestrune_tessary::core;
namespace tc = tessary_rs::client;

constexpr int kItems = 20'000;
constexpr int kDistinctItems = 64;
constexpr int kLines = 1'000;

// Builds a room whose location names carry a region, a boss and a flag suffix: i = 10 gives
// "Region 1 :: Place 10 - Item, may be sweep-granted by Boss 10 (m10_01_02_03) [f1010]" with id
// 9010. The place number keeps the names distinct, as equal keys would overwrite each other. Ids
// from 9000 and flags from 1000 must match the tables that the formatting benchmark fills.
fixture::RoomSpec room() {
    boost::json::object items;
    for (int i = 0; i < kDistinctItems; ++i) items[fmt::format("Item {}", i)] = 7000 + i;
    boost::json::object locations;
    for (int i = 0; i < kLines; ++i) {
        locations[fmt::format("Region {} :: Place {} - Item, may be sweep-granted by Boss {} (m10_01_02_03) [f{}]", i % 9,
                              i, i % 17, 1000 + i)] = 9000 + i;
    }
    boost::json::object doc{
        {"seed_name", "Bench Seed"},
        {"games", boost::json::object{{"Kestrune", boost::json::object{{"item_name_to_id", items},
                                                                       {"location_name_to_id", locations}}}}},
        {"players", boost::json::array{boost::json::object{{"slot", 1}, {"team", 0}, {"name", "Tarn"},
                                                           {"game", "Kestrune"}, {"locations", boost::json::object{}},
                                                           {"slot_data", boost::json::object{}}}}},
    };
    return *fixture::parse_room(doc);
}

struct Connected {
    // Comes first because the session is created on this clock, and the server precedes the
    // session for the same reason: members are destroyed in reverse, so the session goes before
    // both.
    ks_base::FakeClock clock;
    std::unique_ptr<fixture::TestServer> server;
    ::bench::SessionPtr state;

    Connected() {
        server = std::move(*fixture::TestServer::start({.room = room()}));
        state = std::move(*::bench::Session::create(
            clock, ::bench::fixture_services(*server, clock,
                                             std::filesystem::temp_directory_path() / "ks-bench-console-cache")));
        pump([&] { return state->driver.connected(); });
    }
    template <class Done>
    void pump(Done done) {
        ::bench::pump_until(*state, done);
    }
    // To be called only after the constructor has waited for the connection, since the pointer is
    // dereferenced unchecked.
    tc::Client& client() { return *state->driver.connected_client(); }
};

// Builds the connected session on first use and hands the same one to all three benchmarks, so the
// 20,000 items are sent once. It is never deleted and lives until the process ends. Changes made
// by one benchmark stay visible to the next, so each must set up what it depends on and not count
// on running first or alone.
Connected& with_items() {
    static Connected* c = [] {
        auto* s = new Connected();
        std::vector<fixture::SentItem> sent;
        for (int i = 0; i < kItems; ++i) sent.push_back({7000 + i % kDistinctItems, -2, 0, 0});
        s->server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        // Waits for the whole stream, as the benchmarks take its length as the amount of work.
        s->pump([&] { return s->client().received_items.size() == static_cast<std::size_t>(kItems); });
        core::SeedConfig config;
        // A third smithing stones (rows 10100..), a few fragments, the rest other goods.
        for (int i = 0; i < kDistinctItems; ++i) {
            // The first matching case wins, so multiples of 21 count as stones: i = 21 gives row
            // 10105, while i = 7 gives row 2010000. Of the 64 ids, 22 become stones, 6 fragments
            // and 36 other goods.
            const std::int64_t host = i % 3 == 0 ? 0x40000000 + 10100 + i % 8
                                      : i % 7 == 0 ? 0x40000000 + 2010000
                                                   : 0x40000000 + 20000 + i;
            config.item_map[7000 + i] = host;
            // 13 of the ids carry a count of 3, and the rest have no entry. Both tallied kinds
            // include some: i = 15 is a stone and i = 35 a fragment.
            if (i % 5 == 0) config.item_counts[7000 + i] = 3;
        }
        s->state->seed.seed_config = std::move(config);
        kestrune_tessary::stone_upgrade::set_armed(true);
        return s;
    }();
    return *c;
}

// One call per iteration, so the time is that of the first slice and not of the whole stream;
// multiply by frames_per_pass for a rough figure for the full count.
void BM_HistoryFeedsFirstPass(benchmark::State& bench) {
    Connected& c = with_items();
    for (auto _ : bench) {
        // Puts the tally back to the start of the stream. Otherwise later iterations would carry
        // on from the previous slice and in the end measure an empty pass.
        c.state->receive.received_tallies = core::ReceivedTallies();
        core::feed_received_tallies(core::tick_context(*c.state), c.state->receive, c.state->seed, c.client());
    }
    // A long stream is counted over several frames; this is the first of them.
    const auto items = c.client().received_items.size();
    bench.counters["items"] = static_cast<double>(items);
    // Rounds up, so that a partly filled last slice counts as a frame: with a slice of 3,000, say,
    // 20,000 items would give 7.
    bench.counters["frames_per_pass"] = static_cast<double>((items + core::kTallySlice - 1) / core::kTallySlice);
}
BENCHMARK(BM_HistoryFeedsFirstPass)->Unit(benchmark::kMicrosecond);

void BM_HistoryFeedsNothingNew(benchmark::State& bench) {
    Connected& c = with_items();
    // The shared session may come here with its tally unstarted or stopped partway, so the rest is
    // counted before timing begins.
    while (c.state->receive.received_tallies.through < c.client().received_items.size()) {
        core::feed_received_tallies(core::tick_context(*c.state), c.state->receive, c.state->seed, c.client());
    }
    for (auto _ : bench) core::feed_received_tallies(core::tick_context(*c.state), c.state->receive, c.state->seed, c.client());
}
BENCHMARK(BM_HistoryFeedsNothingNew)->Unit(benchmark::kMicrosecond);

// Formats 1,000 location parts per iteration, so a result of 500 microseconds would mean half a
// microsecond a line. The parts and lookup tables are built before the loop and are not timed.
void BM_FormatMessagePartOverlayFrame(benchmark::State& bench) {
    Connected& c = with_items();
    const auto* game = tc::game_data_by_name(c.client(), tessary_rs::intern("Kestrune"));
    const auto own = *tc::player_by_team_slot(c.client(), 0, 1);
    std::vector<tc::TextPart> parts;
    std::unordered_map<std::int64_t, std::uint32_t> table;
    for (int i = 0; i < kLines; ++i) {
        const std::int64_t id = 9000 + i;
        parts.push_back(tc::part::Location{tessary_rs::data::game::location_name(*game, id).name, id, own});
        // The room lists no locations for slot 1, so the ids are entered by hand to make them this
        // world's own.
        c.state->seed.slot_locations.insert(id);
        table[id] = static_cast<std::uint32_t>(1000 + i);
        // Mixes the decorations over the lines: 250 are in a sweep group, 167 are progression and
        // 84, every twelfth, are both.
        if (i % 4 == 0) c.state->seed.sweep_group_locations.insert(id);
        if (i % 6 == 0) c.state->seed.progression_locations.insert(id);
    }
    c.state->seed.flag_poll_table = table;
    // Read once, so that every line in every iteration is formatted for the same moment.
    const auto at = c.clock.now();
    std::size_t bytes = 0;
    for (auto _ : bench) {
        for (const auto& part : parts) {
            auto text = core::format_message_part(c.state->driver, c.state->seed, part, at);
            bytes += text.size();
            benchmark::DoNotOptimize(text);
        }
    }
    bench.counters["lines"] = kLines;
}
BENCHMARK(BM_FormatMessagePartOverlayFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
