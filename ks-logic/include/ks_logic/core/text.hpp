#pragma once
// Text forms that must be safe wherever the client puts a name into a file name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_logic::text {

// Keeps ASCII letters and digits; every other character becomes one "_", a character outside
// ASCII (however many UTF-8 bytes it has) included, so that no separator, dot or space from a
// seed or player name can reach a file name.
std::string sanitize(std::string_view text);

// Appends the sanitised form of `text` to `out`.
void push_sanitized(std::string& out, std::string_view text);

// A text that came from another client of the room (a sender, a trap name), made fit for one log
// line: control characters and bytes that are not UTF-8 become "?", and it is cut at 64
// characters. Only for showing; decisions use the exact text.
std::string peer_log_text(std::string_view text);

// Appends `text` to `out` character by character, each character outside space..tilde (a control,
// DEL, anything beyond ASCII, a byte that is not UTF-8) as one "?".
void push_ascii_printable(std::string& out, std::string_view text);
// Leading and trailing whitespace removed.
std::string_view trim(std::string_view text);
// The first `chars` characters of a UTF-8 text (a byte that is not UTF-8 counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t chars);
// Calls `f` with the bytes of each character in turn (a byte that is not UTF-8 on its own).
void for_each_char(std::string_view text, const std::function<void(std::string_view)>& f);

}  // namespace ks_logic::text

namespace ks_logic::text {

// A positive integer as plain decimal digits: no sign, no leading zeros.
std::string format_u64_decimal(std::uint64_t value);

// Whether a chat message asks the server for a hint on the serpent-hunter: "/hint" or "!hint" (any
// letter case) as the first word, and the further words reading "serpenthunter" once separators
// and everything but ASCII letters and digits are gone.
bool is_serpent_hunter_request(std::string_view message);
// The ASCII letters and digits of `words`, lower-cased, run together.
std::string collect_chain(const std::vector<std::string_view>& words);
// The text split at Unicode white space, empty words left out.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace ks_logic::text
