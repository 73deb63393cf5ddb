#pragma once
// Text that a peer chose, as it is kept for people to read: the connection log, log lines and
// error texts. A peer can send megabytes in one print or one unreadable frame; what is kept of
// it is a prefix of a few KiB with a visible mark of how much was left out.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary_rs::util::peer_text {

// The most bytes of peer text one log entry, log line or error text keeps.
inline constexpr std::size_t kLimit = 4096;

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// The mark put behind a cut text: " [... N more bytes]".
std::string cut_mark(std::size_t left_out);

// `text` itself when it is at most `limit` bytes; otherwise its prefix and the mark.
std::string clip(std::string_view text, std::size_t limit = kLimit);
// The same in place; true when something was cut.
bool clip_in_place(std::string& text, std::size_t limit = kLimit);

}  // namespace tessary_rs::util::peer_text
