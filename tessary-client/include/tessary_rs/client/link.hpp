#pragma once
// The client's view of an open connection: the socket seen through the few operations the
// connection sequence and the connected client use. The production link wraps the WebSocket
// transport's `Socket`; tests can put a scripted link in its place.

#include "tessary_rs/connection/socket.hpp"
#include "tessary_rs/error.hpp"
#include "tessary_rs/protocol/client_message.hpp"

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessary_rs::client {

using ReceiveResult = connection::socket::ReceiveResult;

class Link {
public:
    virtual ~Link() = default;
    // The next received result, reading first; nothing while none has arrived. Never blocks.
    virtual std::optional<ReceiveResult> next_message() = 0;
    // Reads everything that has arrived into the inbound queue, without waiting.
    virtual void receive_all() = 0;
    // Takes the whole inbound queue, leaving it empty.
    virtual std::deque<ReceiveResult> take_inbound() = 0;
    // The same, moved to the back of `out`. A link whose queue it can reach itself leaves out the
    // queue of its own that take_inbound builds, on every poll, even when nothing arrived.
    virtual void take_inbound_into(std::deque<ReceiveResult>& out) {
        for (ReceiveResult& r : take_inbound()) out.push_back(std::move(r));
    }
    // Sends one message as one frame: queued in order and written out by the following polls;
    // never waits for the peer. A failure found later ends the connection through the inbound
    // queue.
    virtual std::expected<void, error::Error> send(const protocol::ClientMessage& message) = 0;
};

// One attempt to open a link, a step per poll: nothing while pending, then the link or the error.
class LinkAttempt {
public:
    virtual ~LinkAttempt() = default;
    virtual std::optional<std::expected<std::unique_ptr<Link>, error::Error>> poll() = 0;
};

// Starts one attempt for a full "ws://" or "wss://" URL.
using Connector = std::function<std::unique_ptr<LinkAttempt>(
    std::string url, const std::optional<connection::socket::TlsConfig>& tls, bool plain_fallback)>;

// The WebSocket transport.
Connector socket_connector();
std::unique_ptr<Link> socket_link(connection::socket::Socket socket);

// Whether a failed "wss://" attempt for an address given without scheme may be followed by a
// "ws://" attempt: only after a WebSocket error, and not when the peer showed that it speaks TLS
// (it presented a certificate, sent an alert, or set up a TLS session) -- the password must not go
// out in the clear to a server that speaks TLS.
bool permits_plain_retry(const error::Error& first_attempt);

}  // namespace tessary_rs::client
