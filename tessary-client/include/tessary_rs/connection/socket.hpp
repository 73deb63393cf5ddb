#pragma once
// The client's one link to the framework's server: a WebSocket over plain TCP or TLS, carrying
// protocol frames. Inbound, every text frame is a JSON array of server messages; outbound, every
// frame is one client message wrapped in a one-element array.
//
// Nothing here blocks the host's frame. Connecting is a state machine polled once per frame (name
// resolution runs on a thread of its own that nobody waits for, whose answer the poll picks up).
// Once connected, the connection has a reader thread of its own that reads the socket, assembles
// the messages (a large text frame is read on the blocking pool) and writes what is sent; the
// owner's polls only take finished messages, up to a budget per poll, and sending only queues.
//
//   auto pending = socket::connect("wss://host:38281", std::nullopt, /*plain_fallback=*/false);
//   // once per frame:
//   if (auto done = pending.poll()) { if (*done) use(std::move(**done)); else report(done->error()); }
//
// Log target: "tessary_rs::connection::socket".

#include "tessary_rs/error.hpp"
#include "tessary_rs/protocol/client_message.hpp"
#include "tessary_rs/protocol/server_message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessary_rs::connection::socket {

inline constexpr std::string_view kLogTarget = "tessary_rs::connection::socket";

// Used for "ws://" and "wss://" alike when the URL names no port.
inline constexpr std::uint16_t kDefaultPort = 38281;

// WebSocket limits for the handshake and the whole connection.
inline constexpr std::size_t kMaxMessageSize = 64u << 20;  // 67,108,864 bytes
inline constexpr std::size_t kMaxFrameSize = 16u << 20;    // 16,777,216 bytes
inline constexpr std::size_t kReadBufferSize = 128u << 10;
inline constexpr std::size_t kWriteBufferSize = 128u << 10;

// What the reader thread holds for the owner: once the results read but not yet taken reach
// `messages`, or the frames they came from `bytes`, it stops reading until a poll takes them, and
// the server is held back by TCP. One poll takes at most `messages` results (a frame's results
// are never split). A message is always read whole, whatever its size, without any poll.
// 32 messages: the connection driver logs at most 32 prints a frame, so a flood of prints is
// polled a log's share on every frame; at 64 every other frame polled twice what it could log and
// was the dearest frame of the flood.
struct ReadBudget {
    std::size_t messages = 32;
    std::size_t bytes = 256u << 10;
};
inline constexpr ReadBudget kReadBudget{};

// How long the peer may leave a message untaken before the connection is given up.
inline constexpr std::chrono::milliseconds kSendTimeLimit{10'000};

// How long a server that took the TCP connection may take to answer the handshakes (TLS and
// WebSocket) before the attempt is given up: a server that accepts and never answers would
// otherwise hold the attempt for good.
inline constexpr std::chrono::milliseconds kHandshakeTimeLimit{30'000};

// Configuration of the built-in TLS client. Without one, the bundled list of public root
// authorities is trusted; with one, exactly the roots it names are.
struct TlsConfig {
    std::string root_certificates_pem;  // one or more PEM certificates
};

// One receive result: a server message, or an error that stands in the queue in its place.
using ReceiveResult = std::expected<protocol::ServerMessage, error::Error>;

// One open connection and the queue of what it has received.
class Socket {
public:
    struct Impl;

    explicit Socket(std::unique_ptr<Impl> impl);
    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    // Closes the TCP socket without a closing handshake.
    ~Socket();

    // The inbound queue: results in the order they were read, messages of one frame in array
    // order. Only its consumers remove anything from it.
    std::deque<ReceiveResult>& inbound();
    const std::deque<ReceiveResult>& inbound() const;
    // Takes the whole queue at once.
    std::deque<ReceiveResult> take_inbound();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Turns one URL into an open Socket on a thread of its own; each poll only looks whether it is done.
class SocketConnect {
public:
    struct Impl;

    explicit SocketConnect(std::unique_ptr<Impl> impl);
    SocketConnect(SocketConnect&&) noexcept;
    SocketConnect& operator=(SocketConnect&&) noexcept;
    // Drops whatever is in progress; a half-open stream is closed.
    ~SocketConnect();

    // Nothing while pending; then, once, the ready Socket or the error. Polling again after the
    // result was handed out is a broken invariant.
    std::optional<std::expected<Socket, error::Error>> poll();

private:
    std::unique_ptr<Impl> impl_;
};

// `url` begins with "ws://" or "wss://". `plain_fallback` is true only when the configured
// address had no scheme and "wss://" was put in front of it: it permits one plain attempt after
// both TLS clients failed, and only when the peer never showed that it speaks TLS.
SocketConnect connect(std::string url, std::optional<TlsConfig> tls_config, bool plain_fallback);

// Takes what the reader thread has finished (at most `kReadBudget.messages` results) into the
// inbound queue, without waiting and without touching the socket. Failures are queued as
// errors; after a close frame, a read error, a failed write or a message the peer did not take
// within the send time limit, the connection has ended and nothing more is read or written.
void receive_all(Socket& socket);

// Waits until `receive_all` would take something, at most `limit`; true when it would. For
// tools and tests that have nothing else to do meanwhile; a frame never calls it.
bool wait_for_inbound(Socket& socket, std::chrono::milliseconds limit);

// The next queued result, reading first; nothing while none has arrived.
std::optional<ReceiveResult> next_message(Socket& socket);

// Queues one message to go out as one text frame, in order behind the messages queued before it;
// the reader thread writes it out. Never waits for the peer. Fails at once only when the message cannot be written or the connection has
// already ended; a write that fails later ends the connection through the inbound queue.
std::expected<void, error::Error> send(Socket& socket, const protocol::ClientMessage& message);

// Replaces `kHandshakeTimeLimit` for the attempts started from now on, in the whole process
// (for tests, which cannot wait the production limit out).
void set_handshake_time_limit(std::chrono::milliseconds limit);

// Replaces `kSendTimeLimit` for this connection, for the write in flight too (counted from its start).
void set_send_time_limit(Socket& socket, std::chrono::milliseconds limit);

// Whether a failed "wss://" attempt may be followed by a plain "ws://" attempt to the same
// address: only after a WebSocket error, and never when the peer showed that it speaks TLS (a
// certificate was presented, the server sent a TLS alert, or a TLS session was established).
bool permits_plain_retry(const error::Error& first_attempt);

}  // namespace tessary_rs::connection::socket
