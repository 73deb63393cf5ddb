/*
 * Scores the rows, columns and both diagonals of a square board stored row by row, counting full
 * lines and marking the cells on them.
 */
#include "ks_logic/bingo/lines.hpp"

#include <algorithm>

namespace ks_logic::bingo {

LineScore evaluate_lines(std::span<const std::uint8_t> marks, std::uint64_t n) {
    LineScore score;
    score.on_full_line.assign(marks.size(), 0);
    // Bounding n first keeps n * n from overflowing. A refused board still returns one zero per
    // mark.
    if (n < 5 || n > 12 || marks.size() != n * n) {
        return score;
    }
    const std::size_t side = static_cast<std::size_t>(n);
    // Marks must be 0 or 1, as a full line is one whose sum equals the side. With side 5, the last
    // diagonal visits 4, 8, 12, 16, 20.
    const auto score_line = [&](std::size_t first, std::size_t step) {
        std::uint32_t sum = 0;
        for (std::size_t j = 0; j < side; ++j) {
            sum += marks[first + j * step];
        }
        if (sum == side) {
            for (std::size_t j = 0; j < side; ++j) {
                score.on_full_line[first + j * step] = 1;
            }
            ++score.full_lines;
        }
        score.best_line = std::max(score.best_line, sum);
    };
    for (std::size_t k = 0; k < side; ++k) {
        score_line(k * side, 1);  // row k
    }
    for (std::size_t k = 0; k < side; ++k) {
        score_line(k, side);  // column k
    }
    score_line(0, side + 1);         // top-left to bottom-right
    score_line(side - 1, side - 1);  // top-right to bottom-left
    return score;
}

bool has_complete_line(std::span<const std::uint8_t> marks, std::uint64_t n) {
    return evaluate_lines(marks, n).full_lines > 0;
}

}  // namespace ks_logic::bingo
