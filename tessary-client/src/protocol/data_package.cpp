/*
 * Reads a data package from a buffered value, from the outside in: the body's "data" record holds
 * "games", a map from name to game record, and each game record holds two tables of names to ids
 * and a checksum. Every reader moves its input on to the next level, so a value is spent once
 * read.
 */
#include "tessary_rs/protocol/data_package.hpp"

#include "tessary_rs/protocol/records.hpp"

#include "protocol/record_rule.hpp"

namespace tessary_rs::protocol {
namespace {

using detail::field;

// read_map takes one reader for keys and one for values; these names need no conversion, so the
// string is passed through by move.
Read<std::string> key_as_is(std::string&& key) { return std::move(key); }

Read<NameTable> read_name_table(BufferedValue&& v) {
    return detail::read_map<NameTable>(std::move(v), key_as_is, read_i64);
}

Read<std::unordered_map<std::string, GameData>> read_games(BufferedValue&& v) {
    return detail::read_map<std::unordered_map<std::string, GameData>>(std::move(v), key_as_is, read_game_data);
}

}  // namespace

Read<GameData> read_game_data(BufferedValue&& v) {
    using R = GameData;
    return detail::read_record<R>(std::move(v), "GameData", field("item_name_to_id", &R::item_name_to_id, read_name_table),
                                  field("location_name_to_id", &R::location_name_to_id, read_name_table),
                                  field("checksum", &R::checksum, read_string));
}

Read<DataPackageObject> read_data_package_object(BufferedValue&& v) {
    using R = DataPackageObject;
    return detail::read_record<R>(std::move(v), "DataPackageObject", field("games", &R::games, read_games));
}

Read<DataPackage> read_data_package(BufferedValue&& body) {
    using R = DataPackage;
    return detail::read_record<R>(std::move(body), "DataPackage", field("data", &R::data, read_data_package_object));
}

}  // namespace tessary_rs::protocol
