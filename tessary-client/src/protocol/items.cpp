/*
 * Readers for packets about items, locations and stored keys, each a list of named fields given to
 * read_record with the member and the reader for each. Members of free shape go through the free
 * value readers, so they keep whatever JSON they held. Small local readers supply the count, map
 * and optional types that the records need.
 */
#include "tessary_rs/protocol/items.hpp"

#include "tessary_rs/protocol/free_value.hpp"

#include "protocol/record_rule.hpp"

#include <array>

namespace tessary_rs::protocol {
namespace {

using detail::field;
using detail::Presence;

// The position of an item in the received list: any non-negative JSON integer.
Read<std::uint64_t> read_count(BufferedValue&& v) {
    if (auto* u = v.get_if<std::uint64_t>()) return *u;
    // The JSON parser stores an integer as signed only when it is negative, so -1 has the right
    // type but a bad value. A string or a double such as 1.0 falls through to the type error
    // below.
    if (v.get_if<std::int64_t>()) return std::unexpected(invalid_value(describe(v), "an unsigned size"));
    return std::unexpected(invalid_type(describe(v), "an unsigned size"));
}

Read<std::unordered_map<std::string, boost::json::value>> read_key_values(BufferedValue&& v) {
    // Values are read with read_free_value, so a key whose value is null stays in the map as a
    // JSON null instead of being dropped.
    return detail::read_map<std::unordered_map<std::string, boost::json::value>>(
        std::move(v), [](std::string&& key) -> Read<std::string> { return std::move(key); }, read_free_value);
}

Read<std::optional<std::uint32_t>> read_opt_u32(BufferedValue&& v) {
    return detail::read_opt<std::uint32_t, read_u32>(std::move(v));
}

}  // namespace

// Gives the field's position in the order read_set_reply lists them, so "slot" gives 3 and an
// unknown name gives nullopt. Keep the two orders the same.
std::optional<std::size_t> set_reply_field(std::string_view key) {
    static constexpr std::array<std::string_view, 4> names = {"key", "value", "original_value", "slot"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == key) return i;
    }
    return std::nullopt;
}

Read<ReceivedItems> read_received_items(BufferedValue&& body) {
    using R = ReceivedItems;
    return detail::read_record<R>(std::move(body), "ReceivedItems", field("index", &R::index, read_count),
                                  field("items", &R::items, read_network_item_seq));
}

Read<LocationInfo> read_location_info(BufferedValue&& body) {
    using R = LocationInfo;
    return detail::read_record<R>(std::move(body), "LocationInfo",
                                  field("locations", &R::locations, read_network_item_seq));
}

Read<InvalidPacket> read_invalid_packet(BufferedValue&& body) {
    using R = InvalidPacket;
    return detail::read_record<R>(std::move(body), "InvalidPacket", field("text", &R::text, read_string));
}

Read<Retrieved> read_retrieved(BufferedValue&& body) {
    using R = Retrieved;
    return detail::read_record<R>(std::move(body), "Retrieved", field("keys", &R::keys, read_key_values));
}

Read<SetReply> read_set_reply(BufferedValue&& body) {
    using R = SetReply;
    // The plain and optional readers part on null: in "value" it is kept as a JSON null, in
    // "original_value" it becomes an empty optional.
    return detail::read_record<R>(std::move(body), "SetReply", field("key", &R::key, read_string),
                                  field("value", &R::value, read_free_value),
                                  field("original_value", &R::original_value, read_opt_free_value, Presence::Optional),
                                  field("slot", &R::slot, read_opt_u32, Presence::Optional));
}

}  // namespace tessary_rs::protocol
