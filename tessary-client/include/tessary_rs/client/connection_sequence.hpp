#pragma once
// From a configured address to a connected client: open the socket, await RoomInfo, load the
// cached data packages, fetch and cache the rest, send Connect, and build the client from the
// answer (or end with the refusal in words). A state machine polled once per frame; it never
// blocks the frame. Log targets: "tessary_rs::client", "tessary_rs::cache".

#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/link.hpp"
#include "tessary_rs/connection/socket.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/interned_text.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace ks_base {
class Clock;
}

namespace tessary_rs::client {

// Which items the server sends: items from other worlds always; these two on top.
struct ItemsHandlingFlags {
    bool own_world = true;
    bool starting_inventory = true;
};
std::uint8_t items_handling_bits(ItemsHandlingFlags flags);

// What a sequence is started with.
struct ConnectionInputs {
    std::string url;
    std::optional<std::string> password;
    std::optional<std::filesystem::path> cache_dir;  // none: the default folder
    std::set<InternedText> tags;
    ItemsHandlingFlags items_handling;
    InternedText name;
    std::optional<InternedText> game;
    std::optional<connection::socket::TlsConfig> tls;
};

// The parts of the saved connection settings that a connection uses.
struct ConnectionSettings {
    std::string url;
    std::string slot;
    std::optional<std::string> password;
};

// The copy of the connection settings handed to the slot-data application.
struct ConnectionOptions {
    std::string url;
    std::string slot_name;
    std::optional<std::string> password;
};

class ConnectionSequence {
public:
    // `connector` opens links (the WebSocket transport by default); `clock` gives the wall clock
    // for the offset to the server's. Both must outlive the sequence where they are references.
    ConnectionSequence(ConnectionInputs inputs, Connector connector, const ks_base::Clock& clock);
    ConnectionSequence(ConnectionSequence&&) noexcept;
    ConnectionSequence& operator=(ConnectionSequence&&) noexcept;
    // Drops the socket and abandons pending file work (which still finishes on its own).
    ~ConnectionSequence();

    // Nothing while pending; then, once, the client or the error. Polling again is a broken
    // invariant.
    std::optional<std::expected<Client, error::Error>> poll();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// A new Connecting state, or nothing when the address is not usable or the slot name is empty.
// Nothing is logged or sent. The game is the host game's title ("Kestrune").
std::optional<ClientState> connect(std::optional<InternedText> game, const ConnectionSettings& settings);
// The same with every input given (tests pass their own cache folder, connector and clock).
ClientState connect_with(ConnectionInputs inputs, Connector connector, const ks_base::Clock& clock);

// The reply to Connect was neither Connected nor ConnectionRefused: InvalidPacket with its text,
// or UnexpectedResponse naming the kind and "Connected".
error::Error unexpected_reply_to_connect(const protocol::ServerMessage& message);

}  // namespace tessary_rs::client
