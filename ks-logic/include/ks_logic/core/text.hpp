#pragma once
// Text forms that must be safe wherever the client puts a name into a file name.

#include <string>
#include <string_view>

namespace ks_logic::text {

// Keeps ASCII letters and digits; every other character becomes one "_", a character outside
// ASCII (however many UTF-8 bytes it has) included, so that no separator, dot or space from a
// seed or player name can reach a file name.
std::string sanitize(std::string_view text);

// Appends the sanitised form of `text` to `out`.
void push_sanitized(std::string& out, std::string_view text);

}  // namespace ks_logic::text
