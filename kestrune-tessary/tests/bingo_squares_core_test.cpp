// When a square counts as complete, and which locations the bingo reports, on the sim's flags.
#include "kestrune_tessary/core/bingo_progress.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include <memory>
#include <set>
#include <vector>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "session_support.hpp"

namespace bingo_squares_core_test {

namespace bingo = ks_logic::bingo;
namespace core = kestrune_tessary::core;
namespace sim = platform::host::sim;

// Sets event flags on a simulated host and checks which squares count as complete and which
// locations are then reported. Single squares are judged directly, while whole boards go through a
// pass that is started once and advanced until it says it has ended; its marks are what the report
// is built from. One board is made large enough to need several advances. The last test needs no
// host: it parses the board of a fixture room.
sim::SimHost::Options no_image() {
    sim::SimHost::Options o;
    o.build = std::nullopt;
    return o;
}

// The flags are built on the host, so the host is declared first.
class BingoSquaresCore : public ::testing::Test {
protected:
    void SetUp() override { host.install(); }
    sim::SimHost host{no_image()};
    sim::EventFlagMan flags{host, {{1}}};
};

// Place and text are the same for all members, because only flag, weight and unit matter to the
// judging.
bingo::CounterMember member(std::uint32_t flag, std::uint32_t weight, std::uint32_t unit) {
    return bingo::CounterMember{flag, "Hill", "Foe", weight, unit};
}

TEST_F(BingoSquaresCore, Completion) {
    struct Case {
        const char* label;
        bingo::Cell cell;
        bingo::EarnedSet earned;
        std::vector<std::uint32_t> set;
        bool complete;
    };
    bingo::Cell manual_flag{.location = 5, .flag = 1005, .manual = true};
    bingo::Cell units{.location = 6};
    // The first two members share unit 7 and so count once, while unit 0 ties a member to no
    // other. Flags 1001 and 1003 make 1 + 2 = 3; flags 1001 and 1002 make only 1.
    units.counter = {{3, {member(1001, 1, 7), member(1002, 1, 7), member(1003, 2, 0)}}};
    bingo::Cell two_groups = units;
    // Adds a second group to the copy, so reaching 3 in the first is no longer enough without flag
    // 1004.
    two_groups.counter.push_back({1, {member(1004, 1, 0)}});
    bingo::Cell state{.location = 7};
    // No flag is set in the state cases: the earned set alone decides whether the square is
    // complete.
    state.state = bingo::StateGoal{"level", 60};
    bingo::Cell collection{.location = 8};
    collection.collection = {{1, {{{{0x40000001u}}, 1, false}}}};
    bingo::Cell manual_state = state;
    manual_state.manual = true;
    const std::vector<Case> cases{
        {"manual: claimed", manual_flag, {5}, {}, true},
        {"manual: its flag", manual_flag, {}, {1005}, true},
        {"manual: neither", manual_flag, {}, {}, false},
        {"plain flag", {.location = 9, .flag = 1009}, {}, {1009}, true},
        {"plain flag unset, location earned", {.location = 9, .flag = 1009}, {9}, {}, false},
        {"units: A and C make 3", units, {}, {1001, 1003}, true},
        {"units: A and B make 1", units, {}, {1001, 1002}, false},
        {"units: the earned set does not count", units, {6}, {1001}, false},
        {"every group must reach its target", two_groups, {}, {1001, 1003}, false},
        {"every group reached", two_groups, {}, {1001, 1003, 1004}, true},
        {"state: earned", state, {7}, {}, true},
        {"state: not earned", state, {}, {}, false},
        {"collection: earned", collection, {8}, {}, true},
        {"manual state: claimed", manual_state, {7}, {}, true},
        {"nothing at all", {.location = 10}, {10}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Flags outlast a case, so the whole range is cleared before this case's own are set.
        for (std::uint32_t f = 1000; f < 1010; ++f) flags.set(f, false);
        for (const auto f : c.set) flags.set(f, true);
        EXPECT_EQ(core::bingo_square_complete(c.cell, c.earned), c.complete);
    }
}

TEST_F(BingoSquaresCore, ChecksToReportWithoutAConnection) {
    bingo::Board board;
    board.size = 5;
    board.version = 3;
    board.line_sweep = {900, 901};
    for (int i = 0; i < 25; ++i) {
        board.cells.push_back(bingo::Cell{.location = 100 + i, .flag = 1100u + static_cast<std::uint32_t>(i)});
    }
    session_test::Harness h;
    auto state = h.core(h.config());
    ASSERT_TRUE(state);
    // The marks as the tick's pass judges them.
    const auto judged = [&] {
        kestrune_tessary::bingo_state::BingoPass pass;
        core::start_bingo_pass(board, pass);
        while (!core::advance_bingo_pass(board, {}, pass)) {
        }
        return pass.marks;
    };
    // Four of the first row and square 8: no line is full, so no bonus location may appear.
    for (int i : {0, 1, 2, 3, 7}) flags.set(1100 + i, true);
    EXPECT_EQ(core::bingo_checks_to_report(board, judged(), core::tick_context(*state), state->bingo),
              (std::vector<std::int64_t>{100, 101, 102, 103, 107}));
    // Completes the first row, which adds both bonus locations after the squares. The squares
    // returned by the earlier call come back as well.
    flags.set(1104, true);
    EXPECT_EQ(core::bingo_checks_to_report(board, judged(), core::tick_context(*state), state->bingo),
              (std::vector<std::int64_t>{100, 101, 102, 103, 104, 107, 900, 901}));
}

// A board too large for one tick is judged over several, each tick within its share of flag
// reads (and the square that crosses it); its marks and counts take effect when the pass ends.
TEST_F(BingoSquaresCore, ALargeBoardIsJudgedOverSeveralTicks) {
    bingo::Board board;
    board.size = 3;
    board.version = 3;
    for (std::uint32_t i = 0; i < 9; ++i) {
        bingo::Cell cell{.location = 100 + i};
        // Targets rise by 100 from square to square: 50, 150, 250 and so on up to 850.
        bingo::CounterGroup group{100 * i + 50, {}};
        // The 6000 members repeat 1000 flags six times each. With 400 flags set the progress must
        // be 400, not 2400, so a repeated flag counts once.
        for (std::uint32_t m = 0; m < 6000; ++m) group.members.push_back(member(1000 + m % 1000, 1, 0));
        cell.counter.push_back(std::move(group));
        board.cells.push_back(std::move(cell));
    }
    for (std::uint32_t f = 1000; f < 1400; ++f) flags.set(f, true);
    // A square costs 6001 of the budget, and the one that crosses the limit is still finished,
    // hence the + 1. A budget of 20000, for example, would give 3 + 1 = 4 squares a tick.
    const std::size_t per_tick = core::kBingoPassBudget / 6001 + 1;
    ASSERT_LT(per_tick, 9u) << "the board must not fit one tick";

    kestrune_tessary::bingo_state::BingoPass pass;
    EXPECT_FALSE(core::advance_bingo_pass(board, {}, pass)) << "nothing to do before a pass starts";
    core::start_bingo_pass(board, pass);
    std::size_t ticks = 1;
    while (!core::advance_bingo_pass(board, {}, pass)) {
        EXPECT_EQ(pass.next, ticks * per_tick) << "each tick goes on where the last one stopped";
        EXPECT_TRUE(pass.marks.empty()) << "the last pass's results stay until this one ends";
        // Starting again during a pass must change nothing; a restart would make the check on
        // pass.next fail in the next round.
        if (ticks == 1) core::start_bingo_pass(board, pass);  // a due tick does not restart it
        // Also counts the tick, and ends the test if the pass never finishes.
        ASSERT_LT(++ticks, 20u);
    }
    // Nine squares divided by those per tick, rounded up: at four a tick, (9 + 3) / 4 = 3.
    EXPECT_EQ(ticks, (9 + per_tick - 1) / per_tick);
    // With 400 flags set, the targets 50, 150, 250 and 350 are reached, and 450 and above are not.
    EXPECT_EQ(pass.marks, (std::vector<std::uint8_t>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(pass.progress.size(), 9u);
    // Progress first, target second; progress is not cut off at the target.
    EXPECT_EQ(pass.progress[3], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{400, 350}}));
    EXPECT_EQ(pass.progress[8], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{400, 850}}));
    EXPECT_FALSE(pass.running);
}

// The fixture's bingo room carries a board the client accepts, with every kind of square of its
// schema and a line bonus.
TEST(BingoFixtureRoom, ItsBoardIsAcceptedWithEveryKindOfSquare) {
    std::ifstream in(std::string(KS_FIXTURE_ROOMS) + "/bingo.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto room = boost::json::parse(text);
    // A missing key makes these lookups throw, which fails the test here rather than at a later
    // check.
    const auto& slot_data = room.at("players").as_array()[0].at("slot_data");
    const auto board = ks_logic::bingo::parse_board(slot_data.at("bingoBoard"));
    ASSERT_TRUE(board.has_value()) << ks_logic::bingo::to_string(board.error());
    EXPECT_EQ(board->size, 5u);
    // Relies on the order of the fixture's squares: collection, state, counter and flag are the
    // first four.
    EXPECT_FALSE(board->cells[0].collection.empty());
    EXPECT_TRUE(board->cells[1].state.has_value());
    EXPECT_FALSE(board->cells[2].counter.empty());
    EXPECT_NE(board->cells[3].flag, 0u);
    EXPECT_EQ(board->line_sweep.size(), 2u);
}

}  // namespace bingo_squares_core_test
