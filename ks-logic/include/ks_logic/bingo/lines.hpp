#pragma once
// Scoring a bingo card by its lines: the n rows, the n columns and the two diagonals.

#include <cstdint>
#include <span>
#include <vector>

namespace ks_logic::bingo {

struct LineScore {
    std::vector<std::uint8_t> on_full_line;  // per square: 1 when it lies on a full line
    std::uint32_t full_lines = 0;
    std::uint32_t best_line = 0;  // the largest mark sum of any line

    bool operator==(const LineScore&) const = default;
};

// `marks` holds one byte per square, row by row (1 marked, 0 not); `n` is the board's side. A
// side outside 5..=12 or a mark count other than n * n scores nothing.
LineScore evaluate_lines(std::span<const std::uint8_t> marks, std::uint64_t n);
bool has_complete_line(std::span<const std::uint8_t> marks, std::uint64_t n);

}  // namespace ks_logic::bingo
