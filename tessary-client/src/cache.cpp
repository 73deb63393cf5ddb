#include "tessary_rs/cache.hpp"

#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/protocol/writer.hpp"

namespace tessary_rs::cache {

protocol::Read<protocol::GameData> read_game_data(std::string_view text) {
    auto value = protocol::parse_buffered(text);
    if (!value) return std::unexpected(std::move(value.error()));
    return protocol::read_game_data(std::move(*value));
}

std::string write_game_data(const protocol::GameData& data) {
    std::string out;
    auto w = protocol::begin_record(out);
    protocol::write_name_to_id_map_field(w, "item_name_to_id", data.item_name_to_id);
    protocol::write_name_to_id_map_field(w, "location_name_to_id", data.location_name_to_id);
    protocol::write_string_field(w, "checksum", data.checksum);
    protocol::end_record(w);
    return out;
}

}  // namespace tessary_rs::cache
