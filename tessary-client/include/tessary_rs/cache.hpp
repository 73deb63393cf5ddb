#pragma once
// The cache form of one game's data package: the text of one cache file.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/data_package.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ks_base::json_text {
class Pieces;
}  // namespace ks_base::json_text

namespace tessary_rs::cache {

// The whole text of a cache file. Whitespace may surround the value; anything after it fails.
// The caller treats a failure as a cache miss.
protocol::Read<protocol::GameData> read_game_data(std::string_view text);

// {"item_name_to_id":{...},"location_name_to_id":{...},"checksum":"..."}, compact; the entries
// of the two tables in no particular order. Cannot fail.
std::string write_game_data(const protocol::GameData& data);

// The same text in parts of about `part` bytes, each given to `sink` before the next is made, so
// that a large package's text is never held whole. Stops when `sink` returns false; true when
// every part was taken.
bool write_game_data(const protocol::GameData& data, const std::function<bool(std::string_view)>& sink,
                     std::size_t part = std::size_t{1} << 20);

// A cache text given in pieces, each let go once read, read straight into the tables: the
// result read_game_data(text) gives, or nothing when the text's shape is not the usual one (the
// caller then reads the whole text with read_game_data(text), which decides).
std::optional<protocol::Read<protocol::GameData>> read_game_data(ks_base::json_text::Pieces& text);

}  // namespace tessary_rs::cache
