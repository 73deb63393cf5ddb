#pragma once
// What one frame's poll of the client yields, in order.

#include "tessary_rs/client/player_record.hpp"
#include "tessary_rs/client/rich_text.hpp"
#include "tessary_rs/data/game.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/interned_text.hpp"
#include "tessary_rs/protocol/room.hpp"
#include "tessary_rs/util.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tessary_rs::client {

// One field that a RoomUpdate carried, with the value the client had before it.
namespace change {
struct Tags { std::set<InternedText> previous; };
struct Permissions { protocol::PermissionMap previous; };
struct HintCost {
    std::uint64_t previous_price = 0;  // hint points one hint cost before
    std::uint64_t previous_location_check_points = 0;
};
struct HintPoints { std::int64_t previous = 0; };
struct Players { std::vector<PlayerPtr> replaced; };
// The locations newly marked checked (those already checked are left out).
struct CheckedLocations { std::vector<data::game::LocationEntry> locations; };
}  // namespace change

using RoomChange = std::variant<change::Tags, change::Permissions, change::HintCost, change::HintPoints,
                                change::Players, change::CheckedLocations>;

namespace event {
struct Connected {};
struct RoomUpdated { std::vector<RoomChange> changes; };
struct Print {
    RichText text;
    // The line as the log file writes it, when a worker has rendered it already (the text is then
    // clipped for the log too).
    std::optional<std::string> line;
    // The worker has written that line to the log itself (`set_print_line_writer`): nothing is
    // left to write, and `line` is empty.
    bool written = false;
};
// New items sit in the client's received list; this carries the message's index.
struct ReceivedItems { std::uint64_t index = 0; };
struct Error { error::Error error; };
// Game names and tags of bounces come from any client of the room, so they stay owned texts.
struct Bounced {
    std::optional<boost::json::value> data;
    std::optional<std::set<std::string>> games;
    std::optional<std::set<std::uint32_t>> slots;
    std::optional<std::set<std::string>> tags;
};
struct DeathLink {
    std::string source;
    std::optional<std::string> cause;
    std::set<std::string> tags;
    std::optional<std::set<std::string>> games;
    std::optional<std::set<std::uint32_t>> slots;
    util::SystemTime time{};       // on the local clock
    util::SystemTime sent_time{};  // as the message carried it (the server's clock)
};
struct SetReply {
    std::string key;
    boost::json::value value;
    std::optional<boost::json::value> original_value;
    PlayerPtr player;  // null when the reply named no slot
};
}  // namespace event

using ClientEvent = std::variant<event::Connected, event::RoomUpdated, event::Print, event::ReceivedItems,
                                 event::Error, event::Bounced, event::DeathLink, event::SetReply>;

}  // namespace tessary_rs::client
