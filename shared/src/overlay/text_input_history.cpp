/*
 * Keeps submitted lines newest first and walks them with a cursor; an unset cursor means no line
 * is recalled.
 */
#include "shared/overlay/text_input_history.hpp"

namespace shared::overlay::text_input_history {

void push(TextInputHistory& history, std::string line) {
    if (history.lines.size() >= kCapacity) history.lines.pop_back();
    history.lines.push_front(std::move(line));
    history.cursor.reset();
}

std::optional<std::string> navigate(TextInputHistory& history, Direction direction) {
    if (direction == Direction::Up) {
        std::size_t next = history.cursor ? *history.cursor + 1 : 0;
        // Up on the oldest line leaves the cursor there.
        if (next >= history.lines.size()) return std::nullopt;
        history.cursor = next;
        return history.lines[next];
    }
    if (history.cursor && *history.cursor > 0) {
        --*history.cursor;
        return history.lines[*history.cursor];
    }
    // Down past the newest line ends the walk, so the next Up starts at the newest.
    history.cursor.reset();
    return std::nullopt;
}

}  // namespace shared::overlay::text_input_history
