#pragma once
// The message box the start-up refusals and the panic report use. The real one is modal and
// blocks its caller until the user presses OK; this stand-in has no user, so it records the box,
// writes it to standard error and returns at once. Tests read (and clear) the record.

#include <string>
#include <string_view>
#include <vector>

namespace platform::os {

struct MessageBoxRecord {
    std::string caption;
    std::string text;
    friend bool operator==(const MessageBoxRecord&, const MessageBoxRecord&) = default;
};

// Shows a box with the caption, the text and a single OK button. Safe from any thread.
void message_box(std::string_view caption, std::string_view text);

// Every box shown since the process started or since the last clear, oldest first.
std::vector<MessageBoxRecord> message_boxes();
void clear_message_boxes();

}  // namespace platform::os
