#pragma once
// Bounces: broadcasts that the server relays between clients. A bounce tagged "DeathLink"
// carries a DeathLink record; every other bounce carries a free JSON value that the features
// interpret themselves.
//
// Game names and tags of bounces come from any client of the room, so they are owned strings:
// interning them would let a peer grow the never-freed pool without bound.

#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/util.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tessary_rs::protocol {

inline constexpr std::string_view death_link_tag = "DeathLink";

struct DeathLink {
    util::SystemTime time{};     // "time": seconds since the epoch on the wire
    std::optional<std::string> cause;  // "cause": null or absent is none
    std::string source;          // "source": the player who died

    friend bool operator==(const DeathLink&, const DeathLink&) = default;
};

// The payload of a bounce: a free value (absent when the message carried none or null), or
// DeathLink data.
using BounceData = std::variant<std::optional<boost::json::value>, DeathLink>;

// Client to server.
struct Bounce {
    std::optional<std::set<std::string>> games;
    std::optional<std::set<std::uint32_t>> slots;
    std::optional<std::set<std::string>> tags;
    BounceData data;

    friend bool operator==(const Bounce&, const Bounce&) = default;
};

// Server to client, after the DeathLink decision.
struct Bounced {
    std::optional<std::set<std::string>> games;
    std::optional<std::set<std::uint32_t>> slots;
    std::optional<std::set<std::string>> tags;
    BounceData data;

    bool is_death_link() const { return std::holds_alternative<DeathLink>(data); }
    friend bool operator==(const Bounced&, const Bounced&) = default;
};

// The Bounced body as sent on the wire; every member optional.
struct InternalBounced {
    std::optional<std::set<std::string>> games;
    std::optional<std::set<std::uint32_t>> slots;
    std::optional<std::set<std::string>> tags;
    std::optional<boost::json::value> data;
};

// The member index of a Bounce/Bounced key ("games" 0, "slots" 1, "tags" 2, "data" 3), or none
// for a key that is passed over.
std::optional<std::size_t> bounced_field(std::string_view key);

Read<Bounced> read_bounced(BufferedValue&& body);
Read<InternalBounced> read_internal_bounced(BufferedValue&& body);
// Reads DeathLink data from a free value: the array form [time, cause, source], or an object
// whose keys are taken in ascending byte order.
Read<DeathLink> death_link_from_value(boost::json::value v);

// {"cmd":"Bounce",["games",]["slots",]["tags",]"data"}; see the .cpp for the key rules.
void write_bounce(const Bounce& bounce, std::string& out);
// {"time":<seconds>,"cause":<text or null>,"source":<text>}
void write_death_link(std::string& out, const DeathLink& death);

}  // namespace tessary_rs::protocol
