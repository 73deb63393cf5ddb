#pragma once
// The bingo card of the session: what the board credits, the board itself once read, and its
// evaluation spread over ticks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ks_logic/bingo/acquisitions.hpp"
#include "ks_logic/bingo/board.hpp"

namespace kestrune_tessary::bingo_state {

// Phase 31's evaluation of the board, spread over ticks on a large board: the marks and the
// counter squares' (credit, target) pairs of the last finished pass (what the card shows), the
// pass under way, and whether the board watches each flag asked about so far.
struct BingoPass {
    std::string board;
    std::vector<std::uint8_t> marks;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> progress;
    bool running = false;
    std::size_t next = 0;
    std::vector<std::uint8_t> next_marks;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> next_progress;
    std::unordered_map<std::uint32_t, bool> watched_flags;
};

// The session's bingo progress (written by the bingo phases and the save-state file's load;
// cleared by the per-seed reset).
struct BingoCard {
    ks_logic::bingo::EarnedMap bingo_earned;
    ks_logic::bingo::AcquiredMap bingo_acquired;
    // The seed's bingo board, once the board gate has read it; and the square locations already
    // warned about as missing from the slot.
    std::optional<ks_logic::bingo::Board> bingo_board;
    std::set<std::int64_t> bingo_unknown_locations;
    BingoPass bingo_pass;
};

}  // namespace kestrune_tessary::bingo_state
