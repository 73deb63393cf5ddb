#pragma once
// The bingo board's guarded event flags: ids the client must neither set nor clear, because the
// board's squares are judged by them.

#include <cstdint>
#include <vector>

namespace kestrune_tessary::bingo_state {

// True when `id` is on the board's flag list.
bool contains_id(std::uint32_t id);

// Replaces the board's flag list (empty when no board is installed).
void replace_board_flag_ids(std::vector<std::uint32_t> ids);

}  // namespace kestrune_tessary::bingo_state
