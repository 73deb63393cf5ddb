#pragma once
// The core tick's bingo: the board gate before the slot data is applied, installing the bingo
// state for the bound character, and every fifteenth tick the squares earned, the marks and the
// square (and line-bonus) locations reported as checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrune_tessary/bingo/bingo_card.hpp"
#include "kestrune_tessary/bingo/bingo_state.hpp"
#include "kestrune_tessary/core/check_state.hpp"
#include "kestrune_tessary/core/receive_state.hpp"
#include "kestrune_tessary/core/seed_tables.hpp"
#include "kestrune_tessary/core/tick_context.hpp"
#include "ks_logic/bingo/board.hpp"
#include "ks_logic/bingo/squares.hpp"

namespace kestrune_tessary::core {

inline constexpr const char* kBingoRefusedPrefix = "Bingo seed refused: ";

// "{board identity}:{bound save slot}", when a board is loaded and a character is bound.
std::optional<std::string> bingo_save_key(const bingo_state::BingoCard& card, const ReceiveState& receive);
// A copy of the earned set stored under the bingo save key; nothing without one.
std::optional<ks_logic::bingo::EarnedSet> format_slot_key(const bingo_state::BingoCard& card,
                                                          const ReceiveState& receive);

// Whether a square is complete (the bingo state's judgement, `bingo_state::square_complete`);
// `progress` receives a counter square's groups as judged.
inline bool bingo_square_complete(const ks_logic::bingo::Cell& cell, const ks_logic::bingo::EarnedSet& earned,
                                  bingo_state::CounterProgress* progress = nullptr) {
    return bingo_state::square_complete(cell, earned, progress);
}
// From the board's marks (one byte per square, as the pass judged them): the locations of the
// complete squares, then the line bonus once a line is full; while connected without those the
// server counts as checked and those the slot does not have.
std::vector<std::int64_t> bingo_checks_to_report(const ks_logic::bingo::Board& board,
                                                 const std::vector<std::uint8_t>& marks, const TickContext& ctx,
                                                 bingo_state::BingoCard& card);

// Whether a square or a counter member of the seed's board watches the flag (the sweep flush
// leaves those flags to the board).
bool board_watches_flag(bingo_state::BingoCard& card, std::uint32_t flag);
// The (credit, target) pairs of every square's counter groups from phase 31's last finished
// pass, one list per square (empty for squares without counters), for the card; nothing before
// a pass of the current board has finished.
const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>* bingo_card_progress(
    const bingo_state::BingoCard& card);

// How many flag reads phase 31 spends on judging squares in one tick: a large board is judged
// over several ticks, and its checks go out when the pass has finished.
inline constexpr std::size_t kBingoPassBudget = 8192;

// Starts a pass over the board's squares unless one is under way.
void start_bingo_pass(const ks_logic::bingo::Board& board, bingo_state::BingoPass& pass);
// Judges the next squares of the pass under way, up to `kBingoPassBudget` flag reads; true when
// this call finished the pass (its marks and progress are then the pass's results).
bool advance_bingo_pass(const ks_logic::bingo::Board& board, const ks_logic::bingo::EarnedSet& earned,
                        bingo_state::BingoPass& pass);

// Installs the bingo state for the bound character (phase 19, after the receive cursor is bound).
void bingo_lookup(const TickContext& ctx, const SeedTables& seed, const ReceiveState& receive,
                  const bingo_state::BingoCard& card);

// Phase 10: reads the seed's board before the slot data is applied; a refused board ends the
// frame, so the slot data is never applied.
PhaseResult bingo_board_gate_phase(const TickContext& ctx, SeedTables& seed, bingo_state::BingoCard& card);
// Phase 31: earns on every fifteenth tick and starts a pass over the squares (unless one is still
// under way); the pass judges squares up to `kBingoPassBudget` flag reads a tick and, once it has
// judged them all, owes the line bonus's flags to the flush and reports. `write_save` writes the
// session's save state (the ledger it earned goes to the disk with it).
PhaseResult bingo_progress_phase(const TickContext& ctx, const SeedTables& seed, const ReceiveState& receive,
                                 bingo_state::BingoCard& card, CheckState& checks,
                                 const std::function<void()>& write_save, TickFrame& frame);

}  // namespace kestrune_tessary::core
