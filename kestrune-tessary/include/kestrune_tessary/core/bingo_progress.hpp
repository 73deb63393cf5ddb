#pragma once
// The core tick's bingo: the board gate before the slot data is applied, installing the bingo
// state for the bound character, and every fifteenth tick the squares earned, the marks and the
// square (and line-bonus) locations reported as checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/bingo/squares.hpp"

namespace kestrune_tessary::core {

inline constexpr const char* kBingoRefusedPrefix = "Bingo seed refused: ";

// "{board identity}:{bound save slot}", when a board is loaded and a character is bound.
std::optional<std::string> bingo_save_key(const CoreState& state);
// A copy of the earned set stored under the bingo save key; nothing without one.
std::optional<ks_logic::bingo::EarnedSet> format_slot_key(const CoreState& state);

// Whether a square is complete: a manual square claimed, a counter square whose every group
// reaches its target, a state or collection square earned, or a flag square whose flag is set.
bool bingo_square_complete(const ks_logic::bingo::Cell& cell, const ks_logic::bingo::EarnedSet& earned);
// One mark byte per square.
std::vector<std::uint8_t> bingo_marks(const ks_logic::bingo::Board& board, const ks_logic::bingo::EarnedSet& earned);
// The locations of the complete squares, then the line bonus once a line is full; while
// connected without those the server counts as checked and those the slot does not have.
std::vector<std::int64_t> bingo_checks_to_report(const ks_logic::bingo::Board& board,
                                                 const ks_logic::bingo::EarnedSet& earned, CoreState& state);

// Installs the bingo state for the bound character (phase 19).
void bingo_lookup(CoreState& state);

// Phase 10: reads the seed's board before the slot data is applied; a refused board ends the
// frame, so the slot data is never applied.
PhaseResult bingo_board_gate_phase(CoreState& state, TickFrame& frame);
// Phase 19: binds the receive cursor, then installs the bingo state.
PhaseResult bind_and_bingo_phase(CoreState& state, TickFrame& frame);
// Phase 31: earns, marks and reports on every fifteenth tick.
PhaseResult bingo_progress_phase(CoreState& state, TickFrame& frame);

}  // namespace kestrune_tessary::core
