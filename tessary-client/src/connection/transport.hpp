#pragma once
// Inside the socket: the seam between the connection state machine (socket.cpp) and the two
// WebSocket stream flavours (plain.cpp, tls.cpp), which are compiled apart because each one
// instantiates the whole WebSocket implementation over its own byte stream.

#include "tessary_rs/connection/socket.hpp"
#include "tessary_rs/error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary_rs::connection::socket::detail {

// A parsed "ws://" or "wss://" URL.
struct Target {
    bool tls = false;
    std::string host;         // for name resolution, SNI and certificate checks (no brackets)
    std::string host_header;  // as the Host header writes it (an IPv6 address in brackets)
    std::uint16_t port = kDefaultPort;
    std::string resource;     // path and query; "/" when the URL has no path
};

// The URL's request target, or the `Url` transport error.
std::expected<Target, error::WebSocketError> parse_target(const std::string& url);

// What the server answered to the upgrade request, for the log line.
struct HandshakeResponse {
    std::string status;   // "101 Switching Protocols"
    std::string headers;  // the header map's debug form
};

// One step of reading: part of a message (Partial), the message it completed, or why reading
// stopped.
struct ReadEvent {
    enum class Kind : std::uint8_t { Partial, Text, Binary, Closed, Failed };
    Kind kind = Kind::Failed;
    std::size_t bytes = 0;           // payload bytes this step took off the connection
    // Text and Binary: the whole message, in order; a long one in pieces of about a MiB, so that
    // reading it never copies all of it at once (whoever reads the text joins them).
    std::vector<std::string> pieces;
    error::WebSocketError error;     // Failed
    std::string error_debug;         // Failed: the underlying error's debug form
};

// A WebSocket client stream over some byte stream. Every completion runs on the thread that runs
// the owning io_context: the connect attempt's polls while connecting, the connection's reader
// thread once connected.
class WsSession {
public:
    virtual ~WsSession() = default;
    virtual void async_handshake(
        const Target& target,
        std::function<void(std::expected<HandshakeResponse, error::WebSocketError>)> done) = 0;
    // Reads the next piece of the current message (inflated, when the peer compressed it): one
    // read from the connection at most, so that a step costs little and a pass can stop between
    // steps. A message is handed out whole once its last byte has been read.
    virtual void async_read_some(std::function<void(ReadEvent)> done) = 0;
    // `text` must stay alive until `done` runs. `done` gets the failure, if any.
    virtual void async_write(const std::string& text,
                             std::function<void(std::optional<error::WebSocketError>)> done) = 0;
    // Closes the underlying TCP socket at once, without a closing handshake.
    virtual void close_now() = 0;
};

std::unique_ptr<WsSession> make_plain_session(boost::asio::ip::tcp::socket tcp);

// The TLS stage of a connect: the built-in client and, on its failure, the platform client over
// the same TCP connection.
struct TlsFailure {
    error::WebSocketError error;  // kind Tls; peer_spoke_tls set when either stage saw TLS
};
class TlsUpgrade {
public:
    virtual ~TlsUpgrade() = default;
};
std::unique_ptr<TlsUpgrade> start_tls_upgrade(
    boost::asio::ip::tcp::socket tcp, const Target& target, const std::optional<TlsConfig>& config,
    std::function<void(std::expected<std::unique_ptr<WsSession>, TlsFailure>)> done);

// The transport error for a failure of the stream, the TLS layer or the WebSocket layer.
error::WebSocketError to_websocket_error(const boost::system::error_code& ec);
// Debug form of a low-level error: category, value and text.
std::string debug_error_code(const boost::system::error_code& ec);

// The error raised when an inbound frame is larger than kMaxFrameSize.
const boost::system::error_category& frame_limit_category();
enum class FrameLimitError { frame_too_long = 1 };
boost::system::error_code make_error_code(FrameLimitError e);

}  // namespace tessary_rs::connection::socket::detail
