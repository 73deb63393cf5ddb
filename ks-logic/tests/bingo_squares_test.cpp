// Judging squares from numbers: counter credit, state and collection earning, watched flags.
#include "ks_logic/bingo/squares.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace bingo_squares_test {

using namespace ks_logic::bingo;

constexpr std::uint32_t kGoods = 0x40000000u;

// The region and label texts are the same for each member; the tests here tell members apart by
// flag, weight and unit alone.
CounterMember member(std::uint32_t flag, std::uint32_t weight, std::uint32_t unit = 0) {
    return CounterMember{flag, "Region", "Label", weight, unit};
}

// Credit is summed over units, and a unit gives the largest weight among its set members. Flags
// 101 and 103 give 1 + 2 = 3, while 104 and 105 share unit 8 and give 5, not 8. That 5 also shows
// that the group's leading 3 does not cap the credit.
TEST(BingoSquares, CounterCreditIsKeyedByUnit) {
    const CounterGroup group{3, {member(101, 1, 7), member(102, 1, 7), member(103, 2), member(104, 3, 8),
                                 member(105, 5, 8), member(0, 9)}};
    struct Case {
        std::set<std::uint32_t> set;
        std::uint32_t credit;
    };
    const std::vector<Case> cases{
        {{101, 103}, 3},       // A and C
        {{101, 102}, 1},       // one unit counts once
        {{104, 105}, 5},       // the largest weight of a unit
        {{}, 0},
        {{0, 101}, 1},         // a member without a flag never counts
        {{7, 8, 103}, 2},      // unit numbers are not flags
    };
    for (const auto& c : cases) {
        // The lookup answers true for flag 0 in the {0, 101} case, so the credit of 1 proves that
        // counter_credit itself skips members without a flag.
        EXPECT_EQ(counter_credit(group, [&](std::uint32_t flag) { return c.set.contains(flag); }), c.credit);
    }
}

// The boards here hold three cells while size says 5, so the functions under test have to go by
// the cell list, not by size * size.
Board board_of(std::vector<Cell> cells) {
    Board board;
    board.size = 5;
    board.version = 3;
    board.cells = std::move(cells);
    return board;
}

Cell state_cell(std::int64_t location, const char* metric, std::uint32_t target) {
    Cell cell;
    cell.location = location;
    cell.state = StateGoal{metric, target};
    return cell;
}

TEST(BingoSquares, StateSquaresEarnAtTheirTarget) {
    const Board board = board_of({state_cell(1, "level", 50), state_cell(2, "faith", 30), state_cell(3, "arcane", 10)});
    // Location 9 is not on the board; it must survive both calls, since earning adds to the set
    // and does not rebuild it.
    EarnedSet earned{9};
    EXPECT_FALSE(earn_state_squares(board, {{"level", 49}, {"faith", 29}}, earned));
    EXPECT_EQ(earned, (EarnedSet{9}));
    // Reaching the target is enough: 50 meets 50, and 31 passes 30. The return value is true only
    // when a new location was added, which is why level 99 returns false below.
    EXPECT_TRUE(earn_state_squares(board, {{"level", 50}, {"faith", 31}}, earned));
    EXPECT_EQ(earned, (EarnedSet{1, 2, 9}));
    EXPECT_FALSE(earn_state_squares(board, {{"level", 99}}, earned));  // already earned; arcane missing
}

TEST(BingoSquares, CollectionSquaresEarnWhenEveryGroupIsMet) {
    constexpr std::uint32_t a = kGoods + 1, b = kGoods + 2;
    Cell two_slots;
    two_slots.location = 10;
    // Two slots, {a} and {b}, must both be filled here, while the single slot {a, b} of the other
    // cell is filled by either item. Holding only a therefore earns 11 but not 10.
    two_slots.collection = {{1, {{{{a}, {b}}, 1}}}};
    Cell one_slot = two_slots;
    one_slot.location = 11;
    one_slot.collection = {{1, {{{{a, b}}, 1}}}};
    const Board board = board_of({two_slots, one_slot, state_cell(12, "level", 1)});
    Acquisitions ledger;
    ensure_initialized(ledger, {});
    record_native_acquisition(ledger, a, 1, false);
    EarnedSet earned;
    EXPECT_TRUE(earn_collection_squares(board, ledger, earned));
    EXPECT_EQ(earned, (EarnedSet{11}));
    // One item arrives natively and the other remotely, and square 10 needs both, so the two kinds
    // of acquisition count alike.
    record_remote_acquisition(ledger, 0, b, 0, 1);
    EXPECT_TRUE(earn_collection_squares(board, ledger, earned));
    EXPECT_EQ(earned, (EarnedSet{10, 11}));
    // Both squares name a and b, but the ids come back as a set, and the state square adds none.
    EXPECT_EQ(collection_item_ids(board), (std::set<std::uint32_t>{a, b}));
}

TEST(BingoSquares, WatchedFlagsAndTrackedItems) {
    Cell plain;
    plain.flag = 500;
    Cell counter;
    counter.flag = 0;
    counter.counter = {{1, {member(600, 1), member(0, 1), member(500, 1)}}};
    Cell collection;
    // The last value of each entry decides whether its items appear in monotone_item_ids: true for
    // the first, false for the one with kGoods + 6. Item 2000815 is reported as 2000000 in both
    // sets.
    collection.collection = {{1, {{{{2000815, kGoods + 5}}, 1, true}, {{{kGoods + 6}}, 1, false}}}};
    const Board board = board_of({plain, counter, collection});
    // Cell order and repeats are kept, so 500 appears for the plain square and again for the
    // counter member. Zero flags are left out.
    EXPECT_EQ(board_flag_ids(board), (std::vector<std::uint32_t>{500, 600, 500}));
    for (const auto& [flag, used] : std::vector<std::pair<std::uint32_t, bool>>{{500, true}, {600, true}, {0, false},
                                                                              {601, false}}) {
        EXPECT_EQ(uses_flag(board, flag), used) << flag;
    }
    EXPECT_FALSE(uses_flag(Board{}, 500));
    EXPECT_EQ(collection_item_ids(board), (std::set<std::uint32_t>{2000000, kGoods + 5, kGoods + 6}));
    EXPECT_EQ(monotone_item_ids(board), (std::set<std::uint32_t>{2000000, kGoods + 5}));
}

}  // namespace bingo_squares_test
