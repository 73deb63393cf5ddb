// The grant loop and its companions, on a session connected over loopback to the test server
// fixture: items in stream order from the cursor, the cursor held when the game cannot take an
// item, unmapped items and traps, the cursor repair after a shorter stream, saving when a cursor
// moved, and the receive status lines.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture/room.hpp"
#include "kestrune_tessary/core/key_items_phase.hpp"
#include "kestrune_tessary/core/region_phases.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "ks_logic/core/save_state.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "kestrune_tessary/delivery/keyitems.hpp"
#include "persist_fixture.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "tessary_rs/client.hpp"

namespace received_items_test {

using namespace kestrune_tessary::core;
using kestrune_tessary::detour::GrantOutcome;
using session_test::Harness;
namespace fs = std::filesystem;

constexpr std::uint32_t kFlaskHost = 0x40000FA0;
constexpr std::uint32_t kShardHost = 0x40000FA1;
constexpr std::uint32_t kCoinHost = 0x40000FA2;
constexpr std::uint32_t kKeyHost = 0x40000FA3;

fixture::SentItem from_wren(std::int64_t item) { return {item, 6001, 2, 0}; }

fixture::RoomSpec room_with_items(const std::vector<std::pair<std::string, std::int64_t>>& extra_items = {}) {
    auto room = session_test::sample_room();
    for (auto& p : room.players) p.start_items.clear();
    auto& names = room.games["Kestrune"].as_object()["item_name_to_id"].as_object();
    for (const auto& [name, id] : extra_items) names[name] = id;
    return room;
}

// What the grant loop asked the game for, and what the game answered.
struct FakeGame {
    std::vector<std::pair<std::uint32_t, std::int32_t>> grants;
    std::vector<GrantOutcome> script;  // answers in order; Dispatched once it runs out

    GrantItem port() {
        return [this](std::uint32_t id, std::int32_t quantity) {
            grants.emplace_back(id, quantity);
            if (script.empty()) return GrantOutcome::Dispatched;
            auto answer = script.front();
            script.erase(script.begin());
            return answer;
        };
    }
    std::vector<std::uint32_t> ids() const {
        std::vector<std::uint32_t> out;
        for (const auto& g : grants) out.push_back(g.first);
        return out;
    }
};

class ReceivedItems : public ::testing::Test {
protected:
    void SetUp() override { start(room_with_items()); }

    void start(fixture::RoomSpec room) {
        h.start_server(std::move(room));
        core = h.core(h.config());
        ASSERT_TRUE(core);
        ASSERT_TRUE(Harness::connect(*core));
        core->seed.item_map = std::unordered_map<std::int64_t, std::uint32_t>{
            {7001, kFlaskHost}, {7002, kShardHost}, {7003, kCoinHost}, {7004, kKeyHost}};
        core->seed.item_counts = {{7003, 5}};
        core->receive.bound_character = 0;
    }

    // Has the server hand these items to slot 1 and waits until the client holds `total`.
    void give(const std::vector<std::int64_t>& items, std::size_t total) {
        std::vector<fixture::SentItem> sent;
        for (auto id : items) sent.push_back(from_wren(id));
        h.server->with_room([&](fixture::Room& r) { return r.give_items(1, sent); });
        ASSERT_TRUE(Harness::pump_until(*core, [&] { return stream().size() == total; }));
    }
    std::vector<tessary_rs::client::ReceivedItem>& stream() {
        return connected_client(*core)->received_items;
    }
    // The session's save write, as the tick hands it to the receive road.
    WriteSave save_write() {
        return [this] { write_save_state(*core); };
    }
    void run(bool gate = true) {
        std::vector<std::string> opened;
        grant_received_items(tick_context(*core), core->receive, core->session_start, core->seed, core->tobbin, gate, 0,
                             game.port(), opened, save_write());
    }

    Harness h;
    session_test::SessionPtr core;
    FakeGame game;
    ks_base::log::Capture log;
};

TEST_F(ReceivedItems, GrantsFromTheCursorInStreamOrder) {
    give({7001, 7002, 7004, 7003, 7002}, 5);
    core->receive.granted_through = 3;
    run();
    EXPECT_EQ(game.grants, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{kCoinHost, 5}, {kShardHost, 1}}));
    EXPECT_EQ(core->receive.granted_through, 5);
    EXPECT_EQ(core->receive.hooks_through, 5);
    EXPECT_TRUE(core->receive.receive_history_ran);

    run();  // nothing new
    EXPECT_EQ(game.grants.size(), 2u);
}

TEST_F(ReceivedItems, ALongStreamIsWalkedASliceAFrameFromWhereTheCursorStands) {
    const std::size_t total = static_cast<std::size_t>(kGrantSlice) + 3;
    give(std::vector<std::int64_t>(total, 7002), total);
    run();
    EXPECT_EQ(game.grants.size(), static_cast<std::size_t>(kGrantSlice));
    EXPECT_EQ(core->receive.granted_through, kGrantSlice);
    EXPECT_EQ(core->receive.hooks_through, kGrantSlice);
    run();
    EXPECT_EQ(game.grants.size(), total);
    EXPECT_EQ(core->receive.granted_through, static_cast<std::int64_t>(total));
    run();  // nothing new
    EXPECT_EQ(game.grants.size(), total);
}

// The history pass's tallies and the received-name set walk a long stream over several calls;
// what the steps read is the last complete result, and a recount on another connection never
// lowers it while it is under way.
class ReceivedTallyFeed : public ReceivedItems {
protected:
    void SetUp() override {
        start(room_with_items({{std::string(kestrune_tessary::flask::kUpgradeName), 7009}}));
        core->seed.seed_config.emplace();
    }
};

TEST_F(ReceivedTallyFeed, TalliesOfALongStreamAreHandedOnOnlyOnceComplete) {
    const std::size_t total = kTallySlice + 1;
    give(std::vector<std::int64_t>(total, 7009), total);
    auto& t = core->receive.received_tallies;

    feed_received_tallies(tick_context(*core), core->receive, core->seed, *connected_client(*core));
    EXPECT_EQ(t.through, kTallySlice);
    EXPECT_EQ(t.flask_upgrades, 0u);  // nothing complete yet
    feed_received_tallies(tick_context(*core), core->receive, core->seed, *connected_client(*core));
    EXPECT_EQ(t.flask_upgrades, total);

    ++core->driver.connections;  // the same stream on another connection: counted again
    feed_received_tallies(tick_context(*core), core->receive, core->seed, *connected_client(*core));
    EXPECT_EQ(t.through, kTallySlice);
    EXPECT_EQ(t.flask_upgrades, total);  // the last complete count, not the half-counted one
    feed_received_tallies(tick_context(*core), core->receive, core->seed, *connected_client(*core));
    EXPECT_EQ(t.flask_upgrades, total);
}

TEST_F(ReceivedItems, TheReceivedNameSetOfALongStreamNeverShrinksWhileRebuilt) {
    const std::size_t total = kReceivedNamesSlice + 1;
    std::vector<std::int64_t> items(total - 1, 7002);
    items.push_back(7004);  // the one name past the first slice
    give(items, total);
    const std::string last_name(stream().back().item.item.name.str());

    EXPECT_FALSE(received_name_set(tick_context(*core), core->receive).contains(last_name));
    EXPECT_TRUE(received_name_set(tick_context(*core), core->receive).contains(last_name));
    const auto whole = received_name_set(tick_context(*core), core->receive);

    ++core->driver.connections;
    EXPECT_EQ(received_name_set(tick_context(*core), core->receive), whole);  // the walk of the new stream is under way
    EXPECT_TRUE(core->receive.received_names.rebuilt.has_value());
    EXPECT_EQ(received_name_set(tick_context(*core), core->receive), whole);
    EXPECT_FALSE(core->receive.received_names.rebuilt.has_value());
}

// What is derived from the received-name set is kept per generation: one generation never stands
// for two different sets, and the set's every change moves it.
TEST_F(ReceivedItems, TheReceivedNameSetsGenerationMovesWithTheSet) {
    std::vector<std::pair<std::uint64_t, kestrune_tessary::keyitems::ReceivedNameSet>> seen;
    const auto look = [&] {
        const auto& names = received_name_set(tick_context(*core), core->receive);
        seen.emplace_back(received_name_generation(core->receive), names);
    };
    look();  // nothing received
    std::vector<std::int64_t> items(kReceivedNamesSlice, 7002);
    items.push_back(7004);
    give(items, items.size());
    look();  // the first slice
    look();  // the rest
    look();  // nothing new
    give({7001}, items.size() + 1);
    look();
    give({7002}, items.size() + 2);  // a name the set holds already
    look();
    ++core->driver.connections;  // the stream walked again beside the set in use
    look();
    look();
    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*core, [&] { return connected_client(*core) == nullptr; }));
    look();

    EXPECT_EQ(seen.front().first, 0u);
    EXPECT_EQ(seen.back().first, 0u);
    EXPECT_TRUE(seen.back().second.empty());
    std::set<std::uint64_t> generations;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        generations.insert(seen[i].first);
        for (std::size_t j = 0; j < i; ++j) {
            if (seen[i].first == seen[j].first) {
                EXPECT_EQ(seen[i].second, seen[j].second) << i << " and " << j;
            }
        }
    }
    EXPECT_GE(generations.size(), 4u);  // empty, a slice, the whole stream, one more name
}

TEST_F(ReceivedItems, AnItemTheGameCannotTakeHoldsTheCursorAndEverythingBehindIt) {
    give({7001, 7002, 7004, 7003, 7002}, 5);
    core->receive.granted_through = 3;
    game.script = {GrantOutcome::Unavailable};
    run();
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kCoinHost}));  // index 4 was not tried
    EXPECT_EQ(core->receive.granted_through, 3);
    EXPECT_TRUE(log.contains("grant 'Ember Coin' (idx 3) failed to place -- receive watermark held for retry"));

    run();
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kCoinHost, kCoinHost, kShardHost}));
    EXPECT_EQ(core->receive.granted_through, 5);
}

TEST_F(ReceivedItems, NothingToAddCountsAsDone) {
    give({7001, 7002}, 2);
    game.script = {GrantOutcome::NothingToAdd};
    run();
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kFlaskHost, kShardHost}));
    EXPECT_EQ(core->receive.granted_through, 2);
}

TEST_F(ReceivedItems, AClosedGateGrantsNothingAndMovesNoCursor) {
    give({7001, 7002}, 2);
    run(false);
    EXPECT_TRUE(game.grants.empty());
    EXPECT_EQ(core->receive.granted_through, 0);
    EXPECT_EQ(core->receive.hooks_through, 0);
    EXPECT_TRUE(core->receive.receive_history_ran);  // the history pass still ran
}

TEST_F(ReceivedItems, WithoutAConnectionNothingRuns) {
    give({7001}, 1);
    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*core, [&] { return connected_client(*core) == nullptr; }));
    run();
    EXPECT_TRUE(game.grants.empty());
    EXPECT_FALSE(core->receive.receive_history_ran);
}

TEST_F(ReceivedItems, ANotifyCursorPastTheStreamStartsOverFromTheFront) {
    give({7001, 7002}, 2);
    core->receive.granted_through = 2;
    core->receive.hooks_through = 9;  // from a longer stream of an earlier connection
    run();
    EXPECT_TRUE(game.grants.empty());
    EXPECT_EQ(core->receive.hooks_through, 2);
    EXPECT_EQ(core->receive.granted_through, 2);
}

class ReceivedSpecialItems : public ReceivedItems {
protected:
    void SetUp() override {
        start(room_with_items({{"Trap: Frost", 7101}, {"Odd Relic", 7102}}));
    }
};

TEST_F(ReceivedSpecialItems, AnUnmappedItemIsSkippedWithOneWarningPerId) {
    give({7102, 7001, 7102}, 3);
    run();
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kFlaskHost}));
    EXPECT_EQ(core->receive.granted_through, 3);
    EXPECT_EQ(log.count("item 'Odd Relic' (ty id 7102) has no KS mapping -- NOT granted (contract drift?)"), 1u);
}

TEST_F(ReceivedSpecialItems, TrapsBelowTheTrapCursorAreNotFiredAgain) {
    give({7101, 7001, 7101}, 3);
    core->receive.traps_received_through = 1;
    run();
    EXPECT_TRUE(log.contains("trap replay skipped: index 0 (Trap: Frost)"));
    EXPECT_EQ(core->receive.traps_received_through, 3);  // the trap at index 2 moved it
    EXPECT_EQ(core->receive.granted_through, 3);
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kFlaskHost}));
}

// --- the cursor repair -------------------------------------------------------------------------

// An armour bundle the reconciler does not own (no reconciler armed here) stays with the loop,
// which hands out its members itself.
class ReceivedBundles : public ReceivedItems {
protected:
    static constexpr std::uint32_t kHelm = 0x10000100, kMail = 0x10000200, kGreaves = 0x10000300;
    void SetUp() override {
        start(room_with_items({{"Warden Set", 7201}}));
        core->seed.seed_config.emplace();
        core->seed.seed_config->armor_bundles[7201] = {static_cast<std::int32_t>(kHelm), static_cast<std::int32_t>(kMail),
                                                  static_cast<std::int32_t>(kGreaves)};
    }
};

TEST_F(ReceivedBundles, EachMemberIsGrantedOnceAndARetryStartsAtTheMemberTheGameCouldNotTake) {
    give({7201, 7001, 7201}, 3);
    game.script = {GrantOutcome::Dispatched, GrantOutcome::Unavailable};
    run();
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kHelm, kMail}));
    EXPECT_EQ(core->receive.granted_through, 0) << "the bundle holds the cursor";
    EXPECT_TRUE(log.contains("grant 'Warden Set' (idx 0) failed to place -- receive watermark held for retry"));

    run();
    EXPECT_EQ(game.ids(), (std::vector<std::uint32_t>{kHelm, kMail, kMail, kGreaves, kFlaskHost, kHelm, kMail, kGreaves}))
        << "the helm the game took is not granted again; the second copy is a bundle of its own";
    EXPECT_EQ(core->receive.granted_through, 3);
    run();
    EXPECT_EQ(game.grants.size(), 8u);
    for (const auto& g : game.grants) EXPECT_EQ(g.second, 1);

    // Another character, bound at the start of the stream: its bundles are its own.
    core->receive.bound_character = 1;
    core->receive.granted_through = 0;
    run();
    EXPECT_EQ(game.grants.size(), 15u);
}

TEST_F(ReceivedItems, AShorterStreamLowersTheCursorOnlyOnceItHasHeldStillLongEnough) {
    give(std::vector<std::int64_t>(40, 7001), 40);
    core->save.save_directory = h.dir.path();
    core->seed.player_name = "Tarn";
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    core->receive.bound_character = 0;
    core->receive.granted_through = 40;
    auto full = stream();

    // Ten items for four seconds, then forty again: the cursor stays.
    stream().resize(10);
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 1000, save_write());
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 5000, save_write());
    EXPECT_EQ(core->receive.granted_through, 40);
    stream() = full;
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 5500, save_write());
    EXPECT_FALSE(core->receive.receive_repair);
    EXPECT_EQ(core->receive.granted_through, 40);

    // A length that keeps changing restarts the wait.
    stream().resize(10);
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 6000, save_write());
    stream().resize(11);
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 10999, save_write());
    EXPECT_EQ(core->receive.granted_through, 40);
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 15998, save_write());
    EXPECT_EQ(core->receive.granted_through, 40);
    repair_receive_cursor(tick_context(*core), core->receive, core->save, 15999, save_write());
    EXPECT_EQ(core->receive.granted_through, 11);
    EXPECT_EQ(core->save.last_saved_cursor, kUnknownSavedCursor);
    EXPECT_TRUE(log.contains("receive cursor repaired after shorter stream settled: 40 -> 11 "
                             "(received_items().len()=11); future items can advance normally"));
    const auto written = ks_logic::save_state::from_json(persist_test::slurp(*core->save.save_path));
    EXPECT_EQ(written.received_cursors.at(0).index, 11);
}

// --- saving and status ---------------------------------------------------------------------------

TEST_F(ReceivedItems, TheFileIsWrittenWhenACursorMoved) {
    core->save.save_directory = h.dir.path();
    core->seed.player_name = "Tarn";
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    core->receive.bound_character = 0;
    const fs::path file = *core->save.save_path;

    core->save.last_saved_cursor = 0;
    save_when_moved(core->receive, core->save, save_write());
    EXPECT_FALSE(fs::exists(file));

    core->receive.granted_through = 2;
    save_when_moved(core->receive, core->save, save_write());
    EXPECT_EQ(ks_logic::save_state::from_json(persist_test::slurp(file)).received_cursors.at(0).index, 2);
    EXPECT_EQ(core->save.last_saved_cursor, 2u);

    fs::remove(file);
    core->receive.traps_received_through = 4;  // a trap moved its cursor
    save_when_moved(core->receive, core->save, save_write());
    EXPECT_EQ(ks_logic::save_state::from_json(persist_test::slurp(file)).traps_received_through, 4);
    fs::remove(file);
    save_when_moved(core->receive, core->save, save_write());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ReceivedItems, TheStatusLineFollowsTicksInWhichTheHistoryPassRan) {
    give({7001, 7002}, 2);
    report_receive_status(tick_context(*core), core->receive, 0);
    EXPECT_FALSE(log.contains("recv: "));
    run(false);
    report_receive_status(tick_context(*core), core->receive, 0);
    EXPECT_TRUE(log.contains("recv: stream=2 cursor=0 can_grant=false (has_inv=false in_world=false refused=false)"));
    EXPECT_FALSE(core->receive.receive_history_ran);
}

TEST_F(ReceivedItems, ACursorAheadOfTheStreamWarnsAndTellsThePlayer) {
    give({7001}, 1);
    core->receive.granted_through = 3;
    run(false);
    report_receive_status(tick_context(*core), core->receive, 0);
    run(false);
    report_receive_status(tick_context(*core), core->receive, 30000);
    EXPECT_TRUE(log.contains("recv: CURSOR AHEAD OF STREAM -- received_through=3 > received_items().len()=1."));
    ASSERT_EQ(core->toasts.toasts.size(), 1u);
    EXPECT_EQ(core->toasts.toasts[0].text,
              "TY: items cannot arrive. This save has received 3 items but the room has only sent 1. Reconnect to "
              "the room this save was started in, or report this with your client log.");
}

// Phase 33 keeps the great runes among the received names per name-set generation, and reads
// their possession flags every tick: a rune's flag the game clears is set again, and a rune that
// arrives later is seen on the tick its name lands, as the unskipped pass would.
class KeyItemsPhase : public ReceivedItems {
protected:
    void SetUp() override {
        start(room_with_items({{"Great Rune of the Ashen Warden", 7101},
                               {"Great Rune of the Drowned Saint", 7102},
                               {"Wraithcall Bell", 7103}}));
        host.install();
        kestrune_tessary::keyitems::reset_state();
        kestrune_tessary::keyitems::init_tables({});  // no location stands behind a possession flag
    }
    void TearDown() override { kestrune_tessary::keyitems::reset_state(); }

    // One tick of the phase; whether the unskipped question saw a flag to set before it.
    bool tick() {
        namespace ki = kestrune_tessary::keyitems;
        const bool pending =
            ki::possession_pending_among(ki::received_possession_flags(received_name_set(tick_context(*core), core->receive)));
        TickFrame frame;
        frame.grant_gate = true;
        key_items_phase(tick_context(*core), core->receive, core->seed, frame);
        return pending;
    }
    std::vector<bool> possession() const { return {flags.get(171), flags.get(172)}; }

    // The seed's region tables as its slot data keys them.
    void seed(std::string_view slot_data) {
        core->seed.seed_config.emplace();
        core->seed.seed_config->region_locks = kestrune_tessary::region::configure(boost::json::parse(slot_data));
    }

    platform::host::sim::SimHost host;
    platform::host::sim::EventFlagMan flags{host, {{0}, {60}}};
};

TEST_F(KeyItemsPhase, TheRunesFlagsFollowTheNamesAndTheGame) {
    EXPECT_FALSE(tick());
    EXPECT_EQ(possession(), (std::vector<bool>{false, false}));

    give({7101}, 1);
    EXPECT_TRUE(tick());
    EXPECT_EQ(possession(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(tick());

    flags.set(171, false);  // the game cleared it: the same names, set again
    EXPECT_TRUE(tick());
    EXPECT_EQ(possession(), (std::vector<bool>{true, false}));

    give({7102}, 2);
    EXPECT_TRUE(tick());
    EXPECT_EQ(possession(), (std::vector<bool>{true, true}));

    ++core->driver.connections;  // the stream walked again: the set in use stays
    flags.set(172, false);
    EXPECT_TRUE(tick());
    EXPECT_EQ(possession(), (std::vector<bool>{true, true}));
    EXPECT_FALSE(tick());
}

// The capital opens by the seed's count of great runes: one is enough here.
TEST_F(KeyItemsPhase, TheSeedsGreatRuneCountReachesTheCapitalGate) {
    seed(R"({"naturalKeyTriggers": {"Ostmere Lock": {"anyOf": [
                {"countItems": ["Great Rune of the Ashen Warden", "Great Rune of the Drowned Saint"], "count": 1}]}}})");
    ASSERT_EQ(core->seed.seed_config->region_locks.great_runes_required, 1u);
    tick();
    EXPECT_FALSE(flags.get(105));
    EXPECT_FALSE(flags.get(182));
    give({7101}, 1);
    tick();
    EXPECT_TRUE(flags.get(105));
    EXPECT_TRUE(flags.get(182));
    EXPECT_TRUE(log.contains("great runes: 1 TY-received -- Ostmere gate prerequisite flag(s) [105, 182] applied"));
}

// While the reconciler does not keep the flags, the region phase applies the received key items.
TEST_F(KeyItemsPhase, TheRegionPhaseAppliesReceivedKeyItems) {
    seed("{}");
    give({7103}, 1);
    TickFrame frame;
    frame.grant_gate = true;
    region_progression_phase(tick_context(*core), core->seed, core->receive, core->progression, core->world, frame);
    EXPECT_TRUE(flags.get(60110));
    EXPECT_TRUE(log.contains("key item 'Wraithcall Bell': obtained/restored flag(s) [60110] applied (1 newly set)"));
}

}  // namespace received_items_test
