#pragma once
// Server frames: the text of one WebSocket text frame is a JSON array of messages, each tagged
// by "cmd". A frame is read all or nothing: every message in frame order, or one error.
//
//   auto messages = read_server_message_list(frame_text);
//   if (!messages) log(messages.error().to_string());   // "... at line 1 column 42"

#include "tessary_rs/protocol/bounce.hpp"
#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/data_package.hpp"
#include "tessary_rs/protocol/items.hpp"
#include "tessary_rs/protocol/print.hpp"
#include "tessary_rs/protocol/room.hpp"

#include <string_view>
#include <variant>
#include <vector>

namespace ks_base::json_text {
class Pieces;
}  // namespace ks_base::json_text

namespace tessary_rs::protocol {

// The thirteen kinds, in this order ("cmd" values: RoomInfo, ConnectionRefused, Connected,
// ReceivedItems, LocationInfo, RoomUpdate, Print, PrintJSON, DataPackage, Bounced,
// InvalidPacket, Retrieved, SetReply).
using ServerMessage = std::variant<RoomInfo, ConnectionRefused, Connected, ReceivedItems, LocationInfo,
                                   RoomUpdate, PlainPrint, NetworkPrint, DataPackage, Bounced, InvalidPacket,
                                   Retrieved, SetReply>;

// The "cmd" value of a message's kind.
std::string_view server_message_kind(const ServerMessage& message);

// Reads one frame. The error's text ends with " at line L column C": where reading stopped (for
// a message whose body failed, the end of that message). Keeps no state between calls.
Read<std::vector<ServerMessage>> read_server_message_list(std::string_view frame);
// The same for a frame given in pieces, each let go once read (see ks_base::json_text::Pieces):
// the same messages, or the same failure at the same line and column.
Read<std::vector<ServerMessage>> read_server_message_list(ks_base::json_text::Pieces& frame);

}  // namespace tessary_rs::protocol
