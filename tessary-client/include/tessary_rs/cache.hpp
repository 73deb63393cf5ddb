#pragma once
// The cache form of one game's data package: the text of one cache file.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/data_package.hpp"

#include <string>
#include <string_view>

namespace tessary_rs::cache {

// The whole text of a cache file. Whitespace may surround the value; anything after it fails.
// The caller treats a failure as a cache miss.
protocol::Read<protocol::GameData> read_game_data(std::string_view text);

// {"item_name_to_id":{...},"location_name_to_id":{...},"checksum":"..."}, compact; the entries
// of the two tables in no particular order. Cannot fail.
std::string write_game_data(const protocol::GameData& data);

}  // namespace tessary_rs::cache
