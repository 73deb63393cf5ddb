#pragma once
// The core tick's bingo: the board gate before the slot data is applied, installing the bingo
// state for the bound character, and every fifteenth tick the squares earned, the marks and the
// square (and line-bonus) locations reported as checks.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/bingo/squares.hpp"

namespace kestrune_tessary::core {

inline constexpr const char* kBingoRefusedPrefix = "Bingo seed refused: ";

// "{board identity}:{bound save slot}", when a board is loaded and a character is bound.
std::optional<std::string> bingo_save_key(const bingo_state::BingoCard& bingo, const ReceiveState& receive);
std::optional<std::string> bingo_save_key(const CoreState& state);
// A copy of the earned set stored under the bingo save key; nothing without one.
std::optional<ks_logic::bingo::EarnedSet> format_slot_key(const bingo_state::BingoCard& bingo,
                                                          const ReceiveState& receive);
std::optional<ks_logic::bingo::EarnedSet> format_slot_key(const CoreState& state);

// Whether a square is complete (the bingo state's judgement, `bingo_state::square_complete`).
inline bool bingo_square_complete(const ks_logic::bingo::Cell& cell, const ks_logic::bingo::EarnedSet& earned) {
    return bingo_state::square_complete(cell, earned);
}
// One mark byte per square.
std::vector<std::uint8_t> bingo_marks(const ks_logic::bingo::Board& board, const ks_logic::bingo::EarnedSet& earned);
// The locations of the complete squares, then the line bonus once a line is full; while
// connected without those the server counts as checked and those the slot does not have.
std::vector<std::int64_t> bingo_checks_to_report(const ks_logic::bingo::Board& board,
                                                 const ks_logic::bingo::EarnedSet& earned, CoreState& state);

// Whether a square or a counter member of the seed's board watches the flag (the sweep flush
// leaves those flags to the board).
bool board_watches_flag(CoreState& state, std::uint32_t flag);
// The (credit, target) pairs of every square's counter groups from phase 31's last finished
// pass, one list per square (empty for squares without counters), for the card; nothing before
// a pass of the current board has finished.
const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>* bingo_card_progress(const CoreState& state);

// How many flag reads phase 31 spends on judging squares in one tick: a large board is judged
// over several ticks, and its checks go out when the pass has finished.
inline constexpr std::size_t kBingoPassBudget = 8192;

// Starts a pass over the board's squares unless one is under way.
void start_bingo_pass(const ks_logic::bingo::Board& board, bingo_state::BingoPass& pass);
// Judges the next squares of the pass under way, up to `kBingoPassBudget` flag reads; true when
// this call finished the pass (its marks and progress are then the pass's results).
bool advance_bingo_pass(const ks_logic::bingo::Board& board, const ks_logic::bingo::EarnedSet& earned,
                        bingo_state::BingoPass& pass);

// Installs the bingo state for the bound character (phase 19).
void bingo_lookup(CoreState& state);

// Phase 10: reads the seed's board before the slot data is applied; a refused board ends the
// frame, so the slot data is never applied.
PhaseResult bingo_board_gate_phase(CoreState& state, TickFrame& frame);
// Phase 19: binds the receive cursor, then installs the bingo state.
PhaseResult bind_and_bingo_phase(CoreState& state, TickFrame& frame);
// Phase 31: earns on every fifteenth tick and starts a pass over the squares (unless one is still
// under way); the pass judges squares up to `kBingoPassBudget` flag reads a tick and, once it has
// judged them all, owes the line bonus's flags to the flush and reports.
PhaseResult bingo_progress_phase(CoreState& state, TickFrame& frame);

}  // namespace kestrune_tessary::core
