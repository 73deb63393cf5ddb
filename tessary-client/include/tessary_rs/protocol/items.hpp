#pragma once
// Item, location and data-storage replies: ReceivedItems, LocationInfo, InvalidPacket,
// Retrieved and SetReply.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/records.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessary_rs::protocol {

struct ReceivedItems {
    // Position of the first item of `items` in the slot's whole received list.
    std::uint64_t index = 0;
    // `player` of each item is the slot in whose world it was found.
    std::vector<NetworkItem> items;
};

struct LocationInfo {
    // `player` of each item is the slot that receives it.
    std::vector<NetworkItem> locations;
};

struct InvalidPacket {
    std::string text;
};

struct Retrieved {
    std::unordered_map<std::string, boost::json::value> keys;
};

struct SetReply {
    std::string key;
    boost::json::value value;  // JSON null is kept as the null value
    std::optional<boost::json::value> original_value;
    std::optional<std::uint32_t> slot;
};

Read<ReceivedItems> read_received_items(BufferedValue&& body);
Read<LocationInfo> read_location_info(BufferedValue&& body);
Read<InvalidPacket> read_invalid_packet(BufferedValue&& body);
Read<Retrieved> read_retrieved(BufferedValue&& body);
Read<SetReply> read_set_reply(BufferedValue&& body);

// "key" 0, "value" 1, "original_value" 2, "slot" 3; none for a member to pass over.
std::optional<std::size_t> set_reply_field(std::string_view key);

}  // namespace tessary_rs::protocol
