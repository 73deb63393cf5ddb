// The core tick: the order and rules of its phases, and the phases of the first road (hook
// installation, found checks, the check report).

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "kestrune_tessary/core/check_reports.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/host/install.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

namespace core_tick_test {

using namespace kestrune_tessary::core;
using session_test::Harness;
namespace sim = platform::host::sim;

// Numbers run from 1 without gaps, so the phase at index i carries number i + 1. Indexing the
// table by number, as the next test does, relies on that.
TEST(CoreTickPhases, FortyFivePhasesInTheirFixedOrder) {
    auto table = phases();
    ASSERT_EQ(table.size(), 45u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].number, i + 1);
        EXPECT_FALSE(table[i].name.empty());
        EXPECT_NE(table[i].run, nullptr) << table[i].name;
    }
}

// The two flags are read from the real table, so a phase that gains or loses one fails here. A
// phase outside the first set that ends the frame makes the runner panic.
TEST(CoreTickPhases, OnlyTheCompanionSyncAndTheBingoGateMayEndAFrame) {
    std::set<int> may_end, report_after;
    for (const auto& p : phases()) {
        if (p.may_end_frame) may_end.insert(p.number);
        if (p.report_after) report_after.insert(p.number);
    }
    EXPECT_EQ(may_end, (std::set<int>{9, 10}));
    // Shop and offline discovery, the flag-poll block and bingo progress find checks of their own.
    EXPECT_EQ(report_after, (std::set<int>{28, 30, 31}));
    // Index 20 is phase 21. Phases 28, 30 and 31 come after it, so without a report of their own
    // their finds would wait for the next tick's check report.
    EXPECT_EQ(phases()[20].name, "check report");
}

// --- one-off works spread over ticks take turns ------------------------------------------------

class ShareTurns : public ::testing::Test {
protected:
    void SetUp() override {
        core = h.core(h.config());
        ASSERT_TRUE(core);
    }
    // A tick of the session (nothing connected: no work of its own asks), then the asks of the
    // works that have a share to take in it, in phase order; what each was told.
    std::vector<bool> tick_with(std::initializer_list<OneOffShare> asking) {
        // The real tick comes first because claims age by ticks: asking twice without one would
        // not show a claim lapsing.
        tick(*core);
        // The asks of one call share this frame, and the next call gets a new one, so a claim that
        // lasts from tick to tick has to be kept outside it.
        TickFrame frame;
        std::vector<bool> told;
        for (const OneOffShare work : asking) told.push_back(take_share_turn(*core, frame, work));
        return told;
    }
    // The session is made by the harness and declared after it, so it is destroyed first.
    Harness h;
    session_test::SessionPtr core;
};

TEST_F(ShareTurns, TwoWorksAlternateAndOneAloneGoesOnEveryTick) {
    constexpr auto map = OneOffShare::map_progression;
    constexpr auto scout = OneOffShare::scout_reply;
    EXPECT_EQ(tick_with({map}), (std::vector<bool>{true}));
    EXPECT_EQ(tick_with({map}), (std::vector<bool>{true}));
    EXPECT_EQ(tick_with({map, scout}), (std::vector<bool>{true, false}));
    EXPECT_EQ(tick_with({map, scout}), (std::vector<bool>{false, true}));  // the scout gave way: it goes first
    // Map gave way on the tick before, so the turn comes back to it and scout is refused.
    EXPECT_EQ(tick_with({map, scout}), (std::vector<bool>{true, false}));
    EXPECT_EQ(tick_with({map, scout}), (std::vector<bool>{false, true}));
    // The map work gave way and then had nothing left: its claim lapses after one tick.
    EXPECT_EQ(tick_with({scout}), (std::vector<bool>{false}));
    // Map was last refused two ticks ago and has not asked since. Its claim cost scout one tick,
    // and from here scout alone is granted again.
    EXPECT_EQ(tick_with({scout}), (std::vector<bool>{true}));
    EXPECT_EQ(tick_with({scout}), (std::vector<bool>{true}));
}

// --- the phase runner, on tables of its own -----------------------------------------------------

std::vector<int> trace;

// Phases are plain function pointers and cannot capture, so the number, the result and the skip
// target are template arguments and the record goes to a global. Target matters only with skip_to.
template <int N, PhaseResult::Kind K = PhaseResult::Kind::next, std::uint8_t Target = 0>
PhaseResult traced(session_test::Session&, TickFrame&) {
    // Recorded before the result is returned, so a phase whose result makes the runner panic still
    // shows up in the trace.
    trace.push_back(N);
    return PhaseResult{K, Target};
}

class PhaseRunner : public ::testing::Test {
protected:
    void SetUp() override {
        // The trace is a global that outlives a single test, so entries left by the previous one
        // have to go.
        trace.clear();
        core = h.core(h.config());
        ASSERT_TRUE(core);
    }
    void run(std::span<const Phase> table) {
        TickFrame frame;
        run_phases(table, *core, frame);
    }
    Harness h;
    session_test::SessionPtr core;
};

// The fourth field of a row is may_end_frame. Phase 2 sets it, so its end_frame is accepted and
// phase 3 does not run.
TEST_F(PhaseRunner, APhaseThatMayEndTheFrameSkipsTheRest) {
    const Phase table[] = {{1, "a", traced<1>},
                           {2, "b", traced<2, PhaseResult::Kind::end_frame>, true},
                           {3, "c", traced<3>}};
    run(table);
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
}

// Phase 1 asks for end_frame without the flag. The panic comes after it has run and before phase
// 2, which leaves just 1 in the trace.
TEST_F(PhaseRunner, EndingTheFrameFromAnyOtherPhaseIsABrokenInvariant) {
    const Phase table[] = {{1, "a", traced<1, PhaseResult::Kind::end_frame>}, {2, "b", traced<2>}};
    EXPECT_THROW(run(table), ks_base::Panic);
    EXPECT_EQ(trace, (std::vector<int>{1}));
}

// The target is a phase number, not a count of phases to jump: 4 passes over 2 and 3, and the run
// then carries on normally with 5.
TEST_F(PhaseRunner, SkipGoesForwardToTheNamedPhase) {
    const Phase table[] = {{1, "a", traced<1, PhaseResult::Kind::skip_to, 4>},
                           {2, "b", traced<2>},
                           {3, "c", traced<3>},
                           {4, "d", traced<4>},
                           {5, "e", traced<5>}};
    run(table);
    EXPECT_EQ(trace, (std::vector<int>{1, 4, 5}));
}

// Phase 2 names itself, so even a target equal to the current number counts as going back.
// Accepting it would run the same phase again without end.
TEST_F(PhaseRunner, SkippingBackIsABrokenInvariant) {
    const Phase table[] = {{1, "a", traced<1>}, {2, "b", traced<2, PhaseResult::Kind::skip_to, 2>}};
    EXPECT_THROW(run(table), ks_base::Panic);
}

PhaseResult finds_9005(session_test::Session& state, TickFrame&) {
    std::vector<std::int64_t> ids{9005};
    play_collect_cue(tick_context(state), state.checks, ids);
    return PhaseResult::next();
}

TEST(PhaseRunnerConnected, ChecksFoundByALaterPhaseAreReportedRightAfterIt) {
    Harness h;
    h.start_server();
    auto core = h.core(h.config());
    ASSERT_TRUE(Harness::connect(*core));
    // The fifth field is report_after. The table holds no check report phase, so only that flag
    // can get 9005 sent.
    const Phase table[] = {{28, "discovery", finds_9005, false, true}};
    TickFrame frame;
    run_phases(table, *core, frame);
    EXPECT_TRUE(core->checks.pending_checks.empty());
    // The server receives the message in its own time, so the test waits for it before comparing.
    h.server->wait_until([&] { return !session_test::location_checks(*h.server).empty(); });
    EXPECT_EQ(session_test::location_checks(*h.server), (std::vector<std::vector<std::int64_t>>{{9005}}));
}

// --- the whole tick in the simulated host -----------------------------------------------------

constexpr std::uint32_t kCheckGoods = 0x40000000u | 3780001u;

// Detour state belongs to the process, not to the session or host, so it is reset on both sides of
// a test. A hook left installed would otherwise make the next test's install checks meaningless.
class CoreTickInHost : public ::testing::Test {
protected:
    void SetUp() override {
        kestrune_tessary::detour::test_support::reset_process_state();
        host.install();
        world.load_character();
        // Goods row 3780001 carries location 9001, which is how picking up kCheckGoods turns into
        // a check for 9001.
        sim::GoodsRow goods;
        goods.location_id = 9001;
        params.load(sim::holder::EquipParamGoods, sim::goods_table({goods.row(3780001)}));
        core = h.core(h.config());
        ASSERT_TRUE(core);
    }
    void TearDown() override { kestrune_tessary::detour::test_support::reset_process_state(); }

    std::size_t install_warnings() const {
        return log.count("AddItemFunc detour install deferred: ");
    }

    // The world and the params hold on to this host, so it must stay declared before them.
    sim::SimHost host;
    sim::SimWorld world{host};
    sim::ParamRepository params{host};
    Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

TEST_F(CoreTickInHost, HookInstallFailuresAreRetriedEveryTickWithAWarningEach) {
    for (int i = 0; i < 3; ++i) {
        // A refusal covers one install attempt, so it is armed again before each tick. After the
        // loop none is left and the next tick succeeds.
        host.refuse_next_detour("detour table full");
        tick(*core);
    }
    EXPECT_EQ(install_warnings(), 3u);
    EXPECT_TRUE(log.contains("AddItemFunc detour install deferred: detour table full"));
    EXPECT_FALSE(core->ticks.add_item_hook_installed);

    tick(*core);
    // A second tick with the hook in place shows that success is not followed by another attempt
    // or warning.
    tick(*core);
    EXPECT_TRUE(core->ticks.add_item_hook_installed);
    EXPECT_TRUE(kestrune_tessary::detour::add_item_hook_installed());
    EXPECT_EQ(install_warnings(), 3u);
}

TEST_F(CoreTickInHost, PickupsWaitInTheHookQueueUntilATickTakesThem) {
    tick(*core);
    ASSERT_TRUE(core->ticks.add_item_hook_installed);
    // The hook takes the pickup over: nothing is granted or held, and 9001 is not yet pending
    // because only a tick empties the queue.
    EXPECT_EQ(world.pick_up(kCheckGoods), 0u);
    EXPECT_EQ(world.inventory().held(kCheckGoods), 0u);
    EXPECT_TRUE(core->checks.pending_checks.empty());

    tick(*core);  // no client: collected, and kept for the report
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001}));
    // Another tick without a client must neither drop the unsent check nor add to it.
    tick(*core);
    EXPECT_EQ(core->checks.pending_checks, (std::set<std::int64_t>{9001}));
}

TEST_F(CoreTickInHost, TickCounterCountsEveryTickAndWraps) {
    tick(*core);
    tick(*core);
    EXPECT_EQ(core->ticks.tick_counter, 2u);
    // Set by hand to the largest 32-bit value; one more tick wraps the unsigned counter to 0.
    core->ticks.tick_counter = std::numeric_limits<std::uint32_t>::max();
    tick(*core);
    EXPECT_EQ(core->ticks.tick_counter, 0u);
}

// The session is not connected and the event still goes. Events left in place would pile up from
// tick to tick.
TEST_F(CoreTickInHost, EventsNobodyHandlesAreTakenEveryTick) {
    core->driver.events.emplace_back(tessary_rs::client::event::RoomUpdated{});
    tick(*core);
    EXPECT_TRUE(core->driver.events.empty());
}

}  // namespace core_tick_test
