#pragma once
// The bingo card: the board drawn as a grid of squares with their progress, over invisible buttons
// so a square can be hovered for its full objective and a manual one clicked to claim. The card
// changes nothing itself; a claim is handed back to the caller, which records it.

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_logic/bingo/acquisitions.hpp"
#include "ks_logic/bingo/board.hpp"

namespace platform::gfx {
class Frame;
}

namespace kestrune_tessary::bingo_ui {

using ProgressPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One (progress, target) pair per collection group (see ks_logic::bingo::collection_progress).
ProgressPairs collection_progress(std::span<const ks_logic::bingo::CollectionGroup> groups,
                                  const ks_logic::bingo::Acquisitions* ledger);
// "{progress}/{target}" with the progress never above the target.
std::vector<std::string> progress_texts(const ProgressPairs& pairs);

// Breaks `text` at white space into at most `max_lines` lines no wider than `width` (as the
// current font measures them); the last line ends in "..." when words were left over. A single
// word wider than the width keeps its line. Needs a current user-interface frame.
std::string wrap_label(std::string_view text, float width, std::size_t max_lines);

// The tag a manual square's status line shows.
std::string_view mode_tag(const ks_logic::bingo::Cell& cell);

// Draws the card. `marks` (confirmed) and `pending` (complete here) hold one byte per square.
// `counter_progress`, one list per square (the core tick's, core::bingo_card_progress), spares the
// frame reading every counter member's flag; without it the card counts them itself.
// Returns whether a manual square was claimed this frame, and its location.
std::pair<bool, std::int64_t> draw_card(platform::gfx::Frame& ui, const ks_logic::bingo::Board& board,
                                        std::span<const std::uint8_t> marks, std::span<const std::uint8_t> pending,
                                        const ks_logic::bingo::Acquisitions* acquisitions,
                                        const std::vector<ProgressPairs>* counter_progress = nullptr);

void objective_tooltip(const ks_logic::bingo::Cell& cell, bool marked, bool pending, const ProgressPairs& progress,
                       float display_width);
// Draws lines of `text` centred in the box (min, max), clipped to it.
void draw_label_lines(ImDrawList& list, std::string_view text, ImVec2 clip_min, ImVec2 clip_max, float centre_x,
                      float font_size, ImU32 colour);
// Draws one line centred on `centre_x` at `top`, clipped to (clip_min, clip_max).
void draw_cell_text(ImDrawList& list, std::string_view text, float centre_x, float top, ImVec2 clip_min,
                    ImVec2 clip_max, ImVec4 colour);
void draw_text_clamped(ImDrawList& list, ImVec2 at, ImVec4 colour, std::string_view text);

}  // namespace kestrune_tessary::bingo_ui
