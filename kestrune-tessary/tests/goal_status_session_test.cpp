// The goal status end to end: the whole core tick in the simulated game, connected over loopback
// to the test server fixture's goal room (one goal location guarded by an event flag, one checked
// on the server, two great runes received at the start).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "kestrune_tessary/core/bingo_progress.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/flagpoll.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "kestrune_tessary/progression/region.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "shared/core_driver.hpp"
#include "ks_base/log.hpp"

namespace goal_status_session_test {

namespace kc = kestrune_tessary::core;
namespace tp = tessary_rs::protocol;
namespace sim = platform::host::sim;
using session_test::Harness;

constexpr std::string_view kSentLine = "goal: all goal locations complete -> ClientStatus::Goal sent";
constexpr std::string_view kResentLine = "goal: ClientStatus::Goal sent again on the new connection";
constexpr std::string_view kConsoleLine = "GOAL COMPLETE! Victory sent to Tessary.";
// How long a wait for the client or the server may take on a loaded machine.
constexpr std::chrono::seconds kPatience{60};

fixture::RoomSpec goal_room() {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "goal.json");
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error());
    return room ? std::move(*room) : fixture::RoomSpec{};
}

boost::json::object& slot_data(fixture::RoomSpec& room) { return room.players[0].slot_data.as_object(); }

std::size_t status_updates(const fixture::TestServer& server) {
    std::size_t n = 0;
    for (const auto& frame : server.frames()) {
        const auto doc = boost::json::parse(frame.text);
        for (const auto& m : doc.as_array()) {
            const auto& o = m.as_object();
            if (o.at("cmd").as_string() == "StatusUpdate" && o.at("status").to_number<std::int64_t>() == 30) ++n;
        }
    }
    return n;
}

class GoalStatus : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        host.install();
        world.load_character();
    }
    void TearDown() override {
        core.reset();
        reset();
    }
    static void reset() {
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::reconcile_io::reset_resume_verdict();
        kestrune_tessary::reconcile_io::reset_process_state();
        kestrune_tessary::region::test_support::reset_goal_gate();
        kc::flag_poll_lookups() = kc::FlagPollLookups{};
    }

    void start(fixture::RoomSpec room = goal_room()) {
        h.start_server(std::move(room));
        core = h.core(h.config());
        ASSERT_TRUE(core);
        core->save.save_directory = h.dir.path();
        ASSERT_TRUE(Harness::connect(*core));
        // The slot data is applied, and the flag poll's baseline read, a time share a tick: on a
        // loaded machine that takes more ticks, and a flag set before the baseline counts as
        // set on connect.
        ASSERT_TRUE(poll_until([&] { return core->seed.slot_data_applied && core->checks.flag_poll_baseline_held; }));
    }
    void tick() {
        shared::core::pump_client_events(core->driver);
        kc::tick(*core);
    }
    // Ticks on to the next fifteenth tick.
    void poll() {
        do {
            tick();
        } while (core->ticks.tick_counter % 15 != 0);
    }
    // Polls until `done` holds; false after a minute.
    bool poll_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            poll();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void polls(int n) {
        for (int i = 0; i < n; ++i) poll();
    }
    std::size_t console_count(std::string_view line) const {
        std::size_t n = 0;
        for (const auto& entry : core->driver.log) n += tessary_rs::client::to_string(entry.text) == line ? 1 : 0;
        return n;
    }
    void check_relic_on_server() {
        core->checks.pending_checks.insert(9202);
        poll();
        ASSERT_TRUE(h.server->wait_until([&] { return h.checked_on_server().contains(9202); }));
        poll();
    }
    std::optional<std::int64_t> status_on_server() const {
        std::optional<std::int64_t> out;
        h.server->inspect_room([&](const fixture::Room& r) { out = r.client_status(1); });
        return out;
    }

    sim::SimHost host;
    sim::SimWorld world{host};
    sim::EventFlagMan flags{host, {{1}, {1040}}};
    sim::ParamRepository params{host};
    sim::SimGameMan game_man{host};
    Harness h;
    session_test::SessionPtr core;
    ks_base::log::Capture log;
};

TEST_F(GoalStatus, TheFlaggedLocationAndTheCheckedOneSendTheGoalOnce) {
    start();
    polls(2);
    EXPECT_TRUE(log.contains("goal: 2 location(s) -- 1 flag-detected, 1 checked-fallback"));
    EXPECT_TRUE(log.contains("goal: region Ostmere -- 2 location(s) end this run: Ostmere :: Throne - Crown [f1201], "
                             "Ostmere :: Throne - Relic"));

    flags.set(1201, true);  // the crown is taken; the relic is not checked yet
    polls(2);
    EXPECT_EQ(status_updates(*h.server), 0u);

    check_relic_on_server();
    ASSERT_TRUE(poll_until([&] { return log.count(kSentLine) == 1; }));
    ASSERT_TRUE(h.server->wait_until([&] { return status_on_server() == 30; }));
    polls(2);
    EXPECT_EQ(status_updates(*h.server), 1u);
    EXPECT_EQ(log.count(kSentLine), 1u);
    EXPECT_EQ(console_count(kConsoleLine), 1u);
}

TEST_F(GoalStatus, NothingIsSentOutOfTheWorldOrBehindAClosedGrantGate) {
    start();
    flags.set(1201, true);
    kestrune_tessary::reconcile_io::record_refusal(kestrune_tessary::reconcile_io::SaveIdentityError::WrongSaveAtConnect);
    core->checks.pending_checks.insert(9202);
    polls(3);
    EXPECT_EQ(status_updates(*h.server), 0u);

    // The refusal lifts, the relic's report goes out, but the player has left the world.
    world.leave_world();
    kestrune_tessary::reconcile_io::reset_process_state();
    ASSERT_TRUE(poll_until([&] { return h.checked_on_server().contains(9202); }));
    polls(3);
    EXPECT_EQ(status_updates(*h.server), 0u);
    EXPECT_EQ(log.count(kSentLine), 0u);

    world.load_character();
    ASSERT_TRUE(poll_until([&] { return log.count(kSentLine) == 1; }));
    ASSERT_TRUE(h.server->wait_until([&] { return status_on_server() == 30; }));
    EXPECT_EQ(log.count(kSentLine), 1u);
}

TEST_F(GoalStatus, AFailedSendWarnsAndIsRetriedFifteenTicksLater) {
    auto room = goal_room();
    slot_data(room)["goalLocations"] = boost::json::array{9201};
    start(std::move(room));
    polls(2);
    *h.fail_sends = true;
    flags.set(1201, true);
    poll();
    EXPECT_EQ(log.count("goal: set_status(Goal) failed (will retry next poll): "), 1u);
    *h.fail_sends = false;
    for (int i = 0; i < 14; ++i) tick();
    EXPECT_EQ(log.count(kSentLine), 0u);
    tick();
    EXPECT_EQ(log.count(kSentLine), 1u);
    ASSERT_TRUE(h.server->wait_until([&] { return status_on_server() == 30; }));
    polls(2);
    EXPECT_EQ(status_updates(*h.server), 1u);
}

// The goal's frame was queued, but the connection ended before the server read it: the next
// connection carries the goal once more, and only once.
TEST_F(GoalStatus, AGoalLostWithItsConnectionIsSentAgainOnTheNext) {
    auto room = goal_room();
    slot_data(room)["goalLocations"] = boost::json::array{9201};
    start(std::move(room));
    polls(2);
    // The server ends the read it has in progress and then reads nothing. The client may still have
    // start-up requests of its own in flight, so the read may end on one of those rather than on the
    // chat line; either way it ends before the goal's frame, which the chat line precedes. The
    // frames read are counted on the server's thread before the stall, so that a read ending between
    // the stall and the count is still seen; the stall is in force before the chat line goes.
    std::size_t read_before = 0;
    h.server->inspect_room([&](const fixture::Room&) { read_before = h.server->frames().size(); });
    h.server->stall_reading();
    h.server->inspect_room([](const fixture::Room&) {});
    ASSERT_TRUE(core->driver.connected_client()->send(tp::ClientMessage{tp::Say{"still here"}}).has_value());
    ASSERT_TRUE(h.server->wait_until([&] { return h.server->frames().size() > read_before; }, kPatience));
    flags.set(1201, true);
    ASSERT_TRUE(poll_until([&] { return log.count(kSentLine) == 1; }));
    h.server->drop();
    ASSERT_TRUE(Harness::pump_until(*core, [&] { return !core->driver.connected(); }));
    EXPECT_EQ(status_updates(*h.server), 0u);
    EXPECT_NE(status_on_server(), 30);

    tessary_rs::client::reconnect(core->driver);
    ASSERT_TRUE(Harness::connect(*core));
    ASSERT_TRUE(poll_until([&] { return log.count(kResentLine) == 1; }));
    ASSERT_TRUE(h.server->wait_until([&] { return status_on_server() == 30; }, kPatience));
    polls(3);
    EXPECT_EQ(status_updates(*h.server), 1u);
    EXPECT_EQ(log.count(kResentLine), 1u);
    EXPECT_EQ(log.count(kSentLine), 1u);
    EXPECT_EQ(console_count(kConsoleLine), 1u);
}

TEST_F(GoalStatus, HeldRunesAloneReachTheGoal) {
    auto room = goal_room();
    auto& sd = slot_data(room);
    sd.erase("goalLocations");
    sd["great_rune_items"] = boost::json::array{"Rune of Dawn", "Rune of Dusk", 7};
    sd["great_runes_required"] = 9;
    start(std::move(room));
    ASSERT_TRUE(poll_until([&] { return log.count(kSentLine) == 1; }));
    EXPECT_TRUE(log.contains("goal: hold any 2 of these 2 Great Runes: Rune of Dawn, Rune of Dusk"));
    EXPECT_TRUE(log.contains("goal: goalLocations empty -- this slot can NEVER send Goal"));
    EXPECT_EQ(console_count("goal: hold any 2 of these 2 Great Runes: Rune of Dawn, Rune of Dusk"), 1u);
    ASSERT_TRUE(h.server->wait_until([&] { return status_on_server() == 30; }));
}

// A bingo goal waits while a swept flag is still owed; a goal of locations does not.
TEST_F(GoalStatus, ABingoGoalWaitsForOwedFlagsAndPendingChecks) {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "bingo.json");
    ASSERT_TRUE(room.has_value());
    auto& board = slot_data(*room)["bingoBoard"].as_object();
    board["goal"] = "count";
    board["count"] = 1;
    start(std::move(*room));
    ASSERT_TRUE(poll_until([&] { return core->seed.progression_targets_applied; }));
    core->checks.flag_poll.owed_sweep_flags.push_back(5000001);  // its block is not loaded: it stays owed
    flags.set(1040003, true);                             // square 4's flag: one square complete
    ASSERT_TRUE(poll_until([&] { return h.checked_on_server().contains(9103); }));
    polls(4);
    EXPECT_EQ(log.count(kSentLine), 0u);

    // A check found and not yet reported holds it too: while its report fails, the goal is not
    // even tried (a tried send would fail and warn).
    core->checks.flag_poll.owed_sweep_flags.clear();
    *h.fail_sends = true;
    core->checks.pending_checks.insert(9104);
    polls(3);
    EXPECT_EQ(log.count("goal: set_status(Goal) failed"), 0u);
    EXPECT_TRUE(core->checks.pending_checks.contains(9104));
    *h.fail_sends = false;
    ASSERT_TRUE(poll_until([&] { return log.count(kSentLine) == 1; }));
    // The connection sends in order: once the server has the goal, it has the check before it.
    ASSERT_TRUE(h.server->wait_until([&] { return status_on_server() == 30; }));
    EXPECT_TRUE(h.checked_on_server().contains(9104));
}

// A full line owes the line bonus's guarding flags to the flush, which writes them, but never a
// flag the board itself watches (the player's to set).
TEST_F(GoalStatus, AFullLineOwesItsBonusFlagsButNotTheBoardsOwn) {
    auto room = fixture::load_room(std::filesystem::path(KS_FIXTURE_ROOMS) / "bingo.json");
    ASSERT_TRUE(room.has_value());
    slot_data(*room)["locationFlags"] = boost::json::object{{"9150", 1040150}, {"9151", 1040003}};
    start(std::move(*room));
    ASSERT_TRUE(poll_until([&] { return core->seed.progression_targets_applied; }));
    polls(2);
    EXPECT_FALSE(flags.get(1040150));
    for (std::uint32_t f = 1040005; f <= 1040009; ++f) flags.set(f, true);  // the second row
    ASSERT_TRUE(poll_until([&] { return flags.get(1040150); }));
    ASSERT_TRUE(poll_until([&] { return h.checked_on_server().contains(9150) && h.checked_on_server().contains(9151); }));
    polls(2);
    EXPECT_FALSE(flags.get(1040003)) << "square 4's own flag is never written for the bonus";
    EXPECT_TRUE(core->checks.flag_poll.owed_sweep_flags.empty());
    EXPECT_TRUE(kc::board_watches_flag(core->bingo, 1040101));
    EXPECT_FALSE(kc::board_watches_flag(core->bingo, 1040150));

    // Another board (its own identity) after the answers above were kept: asked again, the
    // answers are the new board's.
    auto other = *core->bingo.bingo_board;
    other.hash = std::string(64, 'e');
    auto square4 = std::find_if(other.cells.begin(), other.cells.end(), [](const auto& c) { return c.location == 9103; });
    ASSERT_NE(square4, other.cells.end());
    square4->flag = 1040150;
    core->bingo.bingo_board = std::move(other);
    EXPECT_TRUE(kc::board_watches_flag(core->bingo, 1040150));
    EXPECT_FALSE(kc::board_watches_flag(core->bingo, 1040003));
    EXPECT_TRUE(kc::board_watches_flag(core->bingo, 1040101));
}

TEST_F(GoalStatus, AGoalOfLocationsDoesNotWaitForOwedFlags) {
    auto room = goal_room();
    slot_data(room)["goalLocations"] = boost::json::array{9201};
    start(std::move(room));
    core->checks.flag_poll.owed_sweep_flags.push_back(5000001);
    flags.set(1201, true);
    ASSERT_TRUE(poll_until([&] { return log.count(kSentLine) == 1; }));
    EXPECT_FALSE(core->checks.flag_poll.owed_sweep_flags.empty());
}

TEST_F(GoalStatus, ASeedWithoutAGoalNeverSendsOne) {
    auto room = goal_room();
    auto& sd = slot_data(room);
    sd.erase("goalLocations");
    sd["goal"] = boost::json::array{0, 0};
    start(std::move(room));
    flags.set(1201, true);
    core->checks.pending_checks.insert(9202);
    polls(5);
    EXPECT_TRUE(log.contains("goal: goalLocations empty -- this slot can NEVER send Goal"));
    EXPECT_EQ(status_updates(*h.server), 0u);
    EXPECT_EQ(log.count(kSentLine), 0u);
}

}  // namespace goal_status_session_test
