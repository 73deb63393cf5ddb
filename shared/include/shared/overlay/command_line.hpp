#pragma once
// How a line typed or pasted into the console or the chat line is read as one of the client's
// commands. The reading is the pattern "^(![^ ]+)( +)?(.*)?$" (as the regular-expression library
// matches it: "." takes anything but a line feed or a carriage return), done in one pass over the
// line instead of a backtracking matcher, whose recursion grows with the line and overflows a
// thread's stack on a long paste.

#include <cstddef>
#include <optional>
#include <string_view>

namespace shared::overlay {

// The longest line the console takes, in bytes; a longer one is refused whole.
inline constexpr std::size_t kMaxCommandLineBytes = 4096;

// The two parts of a command line, as views into the line.
struct CommandLine {
    std::string_view command;   // "!" and the characters up to the first blank (at least one)
    std::string_view argument;  // what follows the blanks after the command word; may be empty
};

// `line` without the white space (any Unicode white space) at either end; a malformed UTF-8
// sequence ends the trimming there.
std::string_view trim_white_space(std::string_view line);

// The command word and argument of a line that is a command (already trimmed), or nothing when
// the line is not one: it does not begin with "!" followed by a character other than a blank, or
// its argument holds a line feed or a carriage return.
std::optional<CommandLine> parse_command_line(std::string_view line);

}  // namespace shared::overlay
