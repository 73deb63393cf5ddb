#pragma once
// The messages that frame a connection: RoomInfo, ConnectionRefused, Connected and RoomUpdate.

#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/util.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary_rs::protocol {

struct PermissionMap {
    Permission release{};
    Permission collect{};
    Permission remaining{};

    friend bool operator==(const PermissionMap&, const PermissionMap&) = default;
};

struct RoomInfo {
    NetworkVersion version;
    NetworkVersion generator_version;
    std::set<InternedText> tags;
    bool password = false;
    PermissionMap permissions;
    std::uint8_t hint_cost = 0;
    std::uint64_t location_check_points = 0;
    std::set<InternedText> games;
    // Game name to the checksum of its data package.
    std::unordered_map<InternedText, std::string> datapackage_checksums;
    std::string seed_name;
    util::SystemTime time{};
};

struct ConnectionRefused {
    // The server's refusal codes in the order sent; empty when the member is absent.
    std::vector<std::string> errors;
};

struct Connected {
    std::uint32_t team = 0;
    std::uint32_t slot = 0;
    std::vector<NetworkPlayer> players;
    std::vector<std::int64_t> missing_locations;
    std::vector<std::int64_t> checked_locations;
    boost::json::value slot_data;  // JSON null is kept as the null value
    std::map<std::uint32_t, NetworkSlot> slot_info;
    std::int64_t hint_points = 0;
};

// Every member none means the update carries no value for it.
struct RoomUpdate {
    std::optional<std::set<InternedText>> tags;
    std::optional<PermissionMap> permissions;
    std::optional<std::uint8_t> hint_cost;
    std::optional<std::uint64_t> location_check_points;
    std::optional<std::int64_t> hint_points;
    std::optional<std::vector<NetworkPlayer>> players;
    std::optional<std::vector<std::int64_t>> checked_locations;
};

Read<RoomInfo> read_room_info(BufferedValue&& body);
Read<ConnectionRefused> read_connection_refused(BufferedValue&& body);
Read<Connected> read_connected(BufferedValue&& body);
Read<RoomUpdate> read_room_update(BufferedValue&& body);
Read<PermissionMap> read_permission_map(BufferedValue&& v);

// Member positions by name (declaration order, from 0); none for a member to pass over.
std::optional<std::size_t> room_info_field(std::string_view key);
std::optional<std::size_t> connected_field(std::string_view key);
std::optional<std::size_t> room_update_field(std::string_view key);

// A slot_info key: an optional '+', then one or more ASCII digits, within the u32 range.
// Failures: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type"; the first problem met from the left decides.
Read<std::uint32_t> parse_slot_key(std::string_view key);

}  // namespace tessary_rs::protocol
