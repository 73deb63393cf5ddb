// How low-level failures of the stream, TLS and WebSocket layers read as transport errors.

#include "connection/transport.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>

namespace tessary_rs::connection::socket::detail {
namespace {

// Sorts low-level error codes into the transport's own error kinds and gives frame-limit failures
// a category of their own. A FrameLimitError becomes an error_code through make_error_code,
// travels like any library error, and is recognised again by its category in to_websocket_error.
// That function tests from specific to general, and the first match wins.
class FrameLimitCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tessary.websocket.frame"; }
    std::string message(int) const override { return "Frame too long"; }
};

}  // namespace

const boost::system::error_category& frame_limit_category() {
    // Categories without an id compare by address, so every code must share this one instance for
    // the category test below to match.
    static const FrameLimitCategory category;
    return category;
}

boost::system::error_code make_error_code(FrameLimitError e) {
    return {static_cast<int>(e), frame_limit_category()};
}

error::WebSocketError to_websocket_error(const boost::system::error_code& ec) {
    namespace websocket = boost::beast::websocket;
    using K = error::WebSocketError::Kind;
    // Truncation needs its own test because stream_truncated does not belong to the SSL library's
    // category.
    const auto is_tls = [&] {
        return ec.category() == boost::asio::error::get_ssl_category() ||
               ec == boost::asio::ssl::error::stream_truncated;
    };
    if (ec.category() == frame_limit_category()) return {K::Capacity, ec.message()};
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        return {K::Capacity, "Message too long"};
    }
    if (ec == websocket::error::closed) return {K::ConnectionClosed, {}};
    // Must stay ahead of the protocol_violation test, a condition that covers this code too.
    if (ec == websocket::error::bad_frame_payload) return {K::Utf8, ec.message()};
    // Any HTTP code would do here; it only supplies the category shared by all parser errors.
    if (ec.category() ==
        boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream).category()) {
        // The peer hung up in the middle of the upgrade response: an I/O failure, not a
        // malformed response.
        if (ec == boost::beast::http::error::end_of_stream) return {K::Io, ec.message()};
        return {K::HttpFormat, ec.message()};
    }
    if (ec == websocket::condition::protocol_violation ||
        ec == websocket::condition::handshake_failed) {
        return {K::Protocol, ec.message()};
    }
    if (is_tls()) return {K::Tls, ec.message()};
    if (ec == boost::asio::error::eof) return {K::Io, "unexpected end of stream"};
    // Everything unrecognised ends here, such as a connection reset; so would a success code, so
    // call this only on failure.
    return {K::Io, ec.message()};
}

std::string debug_error_code(const boost::system::error_code& ec) {
    return fmt::format("{{ category: \"{}\", value: {}, message: \"{}\" }}", ec.category().name(),
                       ec.value(), ec.message());
}

}  // namespace tessary_rs::connection::socket::detail
