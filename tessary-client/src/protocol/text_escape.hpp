#pragma once
// JSON string escaping shared by every writer and by the failure texts that quote a string.

#include <string>
#include <string_view>

namespace tessary_rs::protocol::detail {

// Appends `text` as a JSON string: quotes, backslash escapes for '"' and '\\', the short forms
// \b \t \n \f \r, \u00xx (lowercase hex) for the other bytes below 0x20, everything else as is.
// A byte sequence that is not valid UTF-8 is replaced by U+FFFD (one per maximal invalid
// subpart), so that no frame ever carries text the peer cannot decode.
void append_quoted(std::string& out, std::string_view text);

// Length of the valid UTF-8 sequence starting at text[0], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text);

}  // namespace tessary_rs::protocol::detail
