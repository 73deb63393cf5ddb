#pragma once
// The lines submitted in the console and the chat line: one history for both, newest first,
// walked with Up and Down.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace shared::overlay {

struct TextInputHistory {
    // The line history navigation shows (0 = newest); none while not navigating.
    std::optional<std::size_t> cursor;
    std::deque<std::string> lines;
};

namespace text_input_history {

inline constexpr std::size_t kCapacity = 500;

enum class Direction { Up, Down };

// Records a submitted line (empty lines and repeats too) and ends any navigation.
void push(TextInputHistory& history, std::string line);

// One Up or Down step: the text the field shows next, or nothing when it keeps its text.
std::optional<std::string> navigate(TextInputHistory& history, Direction direction);

}  // namespace text_input_history
}  // namespace shared::overlay
