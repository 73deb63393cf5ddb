#include "tessary_rs/protocol/server_message.hpp"

#include "protocol/json_text.hpp"
#include "protocol/record_rule.hpp"

#include <array>
#include <optional>

namespace tessary_rs::protocol {
namespace {

using detail::JsonText;

// Arrays and objects open at once, the frame's own array counting as the first.
constexpr std::size_t max_frame_depth = 127;

constexpr std::array<std::string_view, 13> kind_names = {
    "RoomInfo", "ConnectionRefused", "Connected", "ReceivedItems", "LocationInfo", "RoomUpdate", "Print",
    "PrintJSON", "DataPackage", "Bounced", "InvalidPacket", "Retrieved", "SetReply",
};
static_assert(kind_names.size() == std::variant_size_v<ServerMessage>);

template <std::size_t I, auto Reader>
Read<ServerMessage> body_as(BufferedValue&& body) {
    auto r = Reader(std::move(body));
    if (!r) return std::unexpected(std::move(r.error()));
    return ServerMessage(std::in_place_index<I>, std::move(*r));
}

using BodyReader = Read<ServerMessage> (*)(BufferedValue&&);
constexpr std::array<BodyReader, 13> body_readers = {
    body_as<0, read_room_info>,     body_as<1, read_connection_refused>, body_as<2, read_connected>,
    body_as<3, read_received_items>, body_as<4, read_location_info>,     body_as<5, read_room_update>,
    body_as<6, read_plain_print>,   body_as<7, read_network_print>,      body_as<8, read_data_package>,
    body_as<9, read_bounced>,       body_as<10, read_invalid_packet>,    body_as<11, read_retrieved>,
    body_as<12, read_set_reply>,
};

std::string unknown_kind_text(std::string_view name) {
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", kind_names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// The kind named by the value that stands next: a JSON string equal to one of the names.
Read<std::size_t> read_kind(JsonText& json) {
    json.skip_ws();
    if (json.at_end()) return std::unexpected(json.syntax("EOF while parsing a value"));
    if (json.peek() != '"') {
        auto v = json.parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        return std::unexpected(json.at_here(invalid_type(describe(*v), "variant identifier")));
    }
    auto name = json.parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (kind_names[i] == *name) return i;
    }
    return std::unexpected(json.at_here(ReadError(unknown_kind_text(*name))));
}

Read<ServerMessage> finish(JsonText& json, std::size_t kind, BufferedValue&& body) {
    auto message = body_readers[kind](std::move(body));
    if (!message) return std::unexpected(json.at_here(std::move(message.error())));
    return message;
}

// An object: "cmd" anywhere among the members, every other member buffered in order.
Read<ServerMessage> read_object_message(JsonText& json) {
    json.advance();
    if (auto e = json.enter(); !e) return std::unexpected(std::move(e.error()));
    std::optional<std::size_t> kind;
    BufferedObject body;
    for (bool first = true;; first = false) {
        auto closed = json.next_element('}', first);
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed) break;
        if (json.peek() != '"') {
            json.advance();
            return std::unexpected(json.syntax("key must be a string"));
        }
        auto key = json.parse_string();
        if (!key) return std::unexpected(std::move(key.error()));
        json.skip_ws();
        if (json.at_end()) return std::unexpected(json.syntax("EOF while parsing an object"));
        if (json.peek() != ':') {
            json.advance();
            return std::unexpected(json.syntax("expected `:`"));
        }
        json.advance();
        if (*key == "cmd") {
            if (kind) return std::unexpected(json.at_here(duplicate_field("cmd")));
            auto k = read_kind(json);
            if (!k) return std::unexpected(std::move(k.error()));
            kind = *k;
            continue;
        }
        auto value = json.parse_value();
        if (!value) return std::unexpected(std::move(value.error()));
        body.emplace_back(std::move(*key), std::move(*value));
    }
    json.leave();
    if (!kind) return std::unexpected(json.at_here(missing_field("cmd")));
    return finish(json, *kind, BufferedValue(std::move(body)));
}

// An array: the kind's name first, then the body's fields by position.
Read<ServerMessage> read_array_message(JsonText& json) {
    json.advance();
    if (auto e = json.enter(); !e) return std::unexpected(std::move(e.error()));
    auto closed = json.next_element(']', true);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return std::unexpected(json.at_here(missing_field("cmd")));
    auto kind = read_kind(json);
    if (!kind) return std::unexpected(std::move(kind.error()));
    BufferedList body;
    for (;;) {
        closed = json.next_element(']', false);
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed) break;
        auto value = json.parse_value();
        if (!value) return std::unexpected(std::move(value.error()));
        body.push_back(std::move(*value));
    }
    json.leave();
    return finish(json, *kind, BufferedValue(std::move(body)));
}

}  // namespace

// The next element of the frame's array: a message, the end of the array (none), or an error.
Read<std::optional<ServerMessage>> read_server_message(JsonText& json, bool first) {
    auto closed = json.next_element(']', first);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return std::optional<ServerMessage>{};
    Read<ServerMessage> message;
    switch (json.peek()) {
        case '{': message = read_object_message(json); break;
        case '[': message = read_array_message(json); break;
        default: {
            auto value = json.parse_value();
            if (!value) return std::unexpected(std::move(value.error()));
            return std::unexpected(
                json.at_here(invalid_type(describe(*value), "internally tagged enum ServerMessage")));
        }
    }
    if (!message) return std::unexpected(std::move(message.error()));
    return std::optional<ServerMessage>(std::move(*message));
}

Read<std::vector<ServerMessage>> read_server_message_list(std::string_view frame) {
    JsonText json(frame, max_frame_depth);
    json.skip_ws();
    if (json.at_end()) return std::unexpected(json.syntax("EOF while parsing a value"));
    if (json.peek() != '[') {
        if (json.peek() == '{') {
            json.advance();
            return std::unexpected(json.at_here(invalid_type("map", "a sequence")));
        }
        auto value = json.parse_value();
        if (!value) return std::unexpected(std::move(value.error()));
        return std::unexpected(json.at_here(invalid_type(describe(*value), "a sequence")));
    }
    json.advance();
    if (auto e = json.enter(); !e) return std::unexpected(std::move(e.error()));
    std::vector<ServerMessage> messages;
    for (bool first = true;; first = false) {
        auto message = read_server_message(json, first);
        if (!message) return std::unexpected(std::move(message.error()));
        if (!*message) break;
        messages.push_back(std::move(**message));
    }
    json.leave();
    json.skip_ws();
    if (!json.at_end()) {
        json.advance();
        return std::unexpected(json.syntax("trailing characters"));
    }
    return messages;
}

std::string_view server_message_kind(const ServerMessage& message) { return kind_names[message.index()]; }

Read<PlainPrint> read_plain_print(BufferedValue&& body) {
    using R = PlainPrint;
    return detail::read_record<R>(std::move(body), "PlainPrint", detail::field("text", &R::text, read_string));
}

}  // namespace tessary_rs::protocol
