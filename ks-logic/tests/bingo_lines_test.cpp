// Scoring a bingo card by its rows, columns and diagonals.
#include "ks_logic/bingo/lines.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace bingo_lines_test {

using namespace ks_logic::bingo;
using Marks = std::vector<std::uint8_t>;

// Builds an n by n card in row-major order, so square r * n + c is row r, column c: marked(5,
// {12}) marks row 2, column 2, the centre. An index must be below n * n, since nothing checks it
// before the write.
Marks marked(std::size_t n, std::initializer_list<std::size_t> squares) {
    Marks marks(n * n, 0);
    for (const auto square : squares) {
        marks[square] = 1;
    }
    return marks;
}

// Sizes 4, 13 and 0 are refused even though their mark counts equal n * n; sizes 5 and 12 are
// refused because the count is off. Each square is marked, so a scorer that skipped either check
// would find lines to report.
TEST(BingoLines, InputsOutsideTheCardScoreNothing) {
    for (const auto& [n, length] : {std::pair<std::uint64_t, std::size_t>{4, 16}, {13, 169}, {5, 24}, {5, 26}, {0, 0},
                                    {12, 143}}) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " marks=" << length);
        const Marks marks(length, 1);
        const LineScore score = evaluate_lines(marks, n);
        // The result vector keeps the length of the input, not n * n: 24 marks for n = 5 give 24
        // zeros.
        EXPECT_EQ(score, (LineScore{Marks(length, 0), 0, 0}));
        EXPECT_FALSE(has_complete_line(marks, n));
    }
}

struct LineCase {
    const char* label;
    std::size_t n;
    Marks marks;
    std::uint32_t full_lines;
    std::uint32_t best_line;
    // A case that has marks but no full line must spell out its zeros, as centre_only does with
    // Marks(25, 0), or the marks themselves would be expected.
    Marks on_full_line;  // empty: the same as `marks`
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.label;
}

class BingoLineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(BingoLineCases, ScoresEveryLine) {
    const auto& c = GetParam();
    const LineScore score = evaluate_lines(c.marks, c.n);
    EXPECT_EQ(score.full_lines, c.full_lines);
    EXPECT_EQ(score.best_line, c.best_line);
    EXPECT_EQ(score.on_full_line, c.on_full_line.empty() ? c.marks : c.on_full_line);
    // The yes-or-no query has to agree with the line count for each card, so the two cannot drift
    // apart.
    EXPECT_EQ(has_complete_line(c.marks, c.n), c.full_lines > 0);
}

// A full card has n rows, n columns and two diagonals, hence 12 lines for n = 5, 14 for 6 and 26
// for 12. In row_and_column_cross, nine marks make two lines because square 12 belongs to both.
std::vector<LineCase> line_cases() {
    std::vector<LineCase> cases{
        {"empty", 5, Marks(25, 0), 0, 0, {}},
        {"centre_only", 5, marked(5, {12}), 0, 1, Marks(25, 0)},
        {"first_row", 5, marked(5, {0, 1, 2, 3, 4}), 1, 5, {}},
        {"last_row", 5, marked(5, {20, 21, 22, 23, 24}), 1, 5, {}},
        {"first_column", 5, marked(5, {0, 5, 10, 15, 20}), 1, 5, {}},
        {"last_column", 5, marked(5, {4, 9, 14, 19, 24}), 1, 5, {}},
        {"main_diagonal", 5, marked(5, {0, 6, 12, 18, 24}), 1, 5, {}},
        {"anti_diagonal", 5, marked(5, {4, 8, 12, 16, 20}), 1, 5, {}},
        {"row_one_short", 5, marked(5, {0, 1, 2, 3}), 0, 4, Marks(25, 0)},
        // The row is full; the stray square on no full line is not flagged.
        {"row_and_stray", 5, marked(5, {5, 6, 7, 8, 9, 24}), 1, 5, marked(5, {5, 6, 7, 8, 9})},
        {"row_and_column_cross", 5, marked(5, {10, 11, 12, 13, 14, 2, 7, 17, 22}), 2, 5, {}},
        {"full_5", 5, Marks(25, 1), 12, 5, {}},
        {"full_12", 12, Marks(144, 1), 26, 12, {}},
        {"full_6", 6, Marks(36, 1), 14, 6, {}},
    };
    // Every row and every column of a 12x12 card on its own.
    for (std::size_t k = 0; k < 12; ++k) {
        Marks row(144, 0);
        Marks column(144, 0);
        for (std::size_t j = 0; j < 12; ++j) {
            // For k = 1 the row covers squares 12 to 23 and the column covers 1, 13, 25 and so on
            // up to 133.
            row[k * 12 + j] = 1;
            column[k + j * 12] = 1;
        }
        cases.push_back({"row_of_12", 12, row, 1, 12, {}});
        cases.push_back({"column_of_12", 12, column, 1, 12, {}});
    }
    Marks anti(144, 0);
    for (std::size_t j = 0; j < 12; ++j) {
        // Row j, column 11 - j is square j * 12 + 11 - j, which equals (j + 1) * 11: from 11 in
        // the top row to 132 in the bottom one.
        anti[(j + 1) * 11] = 1;
    }
    cases.push_back({"anti_diagonal_of_12", 12, anti, 1, 12, {}});
    return cases;
}

// Test names must be unique within a suite, and row_of_12 and column_of_12 each occur twelve
// times, so the index is appended.
INSTANTIATE_TEST_SUITE_P(Cards, BingoLineCases, ::testing::ValuesIn(line_cases()),
                         [](const auto& case_info) { return std::string(case_info.param.label) + "_" + std::to_string(case_info.index); });

}  // namespace bingo_lines_test
