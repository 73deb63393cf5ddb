#pragma once
// Data packages: per game, the tables that turn item and location ids into names, with the
// checksum that names their version.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/name_table.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tessary_rs::protocol {

struct GameData {
    NameTable item_name_to_id;
    NameTable location_name_to_id;
    std::string checksum;

    friend bool operator==(const GameData&, const GameData&) = default;
};

struct DataPackageObject {
    std::unordered_map<std::string, GameData> games;
};

struct DataPackage {
    DataPackageObject data;
};

Read<DataPackage> read_data_package(BufferedValue&& body);
Read<DataPackageObject> read_data_package_object(BufferedValue&& v);
Read<GameData> read_game_data(BufferedValue&& v);

}  // namespace tessary_rs::protocol
