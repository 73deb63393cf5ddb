#pragma once
// The WebSocket client stream shared by the plain and the TLS flavour. Included only by
// plain.cpp and tls.cpp, each instantiating it over its own byte stream.

#include "connection/transport.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace tessary_rs::connection::socket::detail {

// Follows the raw bytes of the connection to see each inbound frame's header before its payload
// is read, so that a frame over the limit is refused before it is buffered. The WebSocket layer
// itself only limits whole messages. The upgrade response (ending with an empty line) comes
// first and is skipped.
class FrameScanner {
public:
    // False when a frame header announces more than kMaxFrameSize payload bytes.
    bool feed(const std::uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            switch (state_) {
                case State::Http: {
                    static constexpr char kEnd[] = "\r\n\r\n";
                    const char c = static_cast<char>(p[i++]);
                    if (c == kEnd[http_match_]) {
                        if (++http_match_ == 4) state_ = State::Header;
                    } else {
                        http_match_ = c == '\r' ? 1 : 0;
                    }
                    break;
                }
                case State::Header: {
                    header_[header_len_++] = p[i++];
                    if (header_len_ == 2) {
                        const unsigned len7 = header_[1] & 0x7fu;
                        header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) +
                                       ((header_[1] & 0x80u) ? 4 : 0);
                    }
                    if (header_len_ >= 2 && header_len_ == header_need_) {
                        const unsigned len7 = header_[1] & 0x7fu;
                        std::uint64_t len = len7;
                        if (len7 == 126) {
                            len = (std::uint64_t{header_[2]} << 8) | header_[3];
                        } else if (len7 == 127) {
                            len = 0;
                            for (int k = 2; k < 10; ++k) len = (len << 8) | header_[k];
                        }
                        if (len > kMaxFrameSize) return false;
                        header_len_ = 0;
                        header_need_ = 2;
                        remaining_ = len;
                        if (remaining_ > 0) state_ = State::Payload;
                    }
                    break;
                }
                case State::Payload: {
                    const std::size_t take =
                        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
                    i += take;
                    remaining_ -= take;
                    if (remaining_ == 0) state_ = State::Header;
                    break;
                }
            }
        }
        return true;
    }

private:
    enum class State : std::uint8_t { Http, Header, Payload };
    State state_ = State::Http;
    std::size_t http_match_ = 0;
    std::array<std::uint8_t, 14> header_{};
    std::size_t header_len_ = 0;
    std::size_t header_need_ = 2;
    std::uint64_t remaining_ = 0;
};

// A byte stream that passes everything through to `Next` and checks inbound frame sizes.
template <class Next>
class FrameGuard {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit FrameGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // At most this much is read from the connection at once, so that one step of reading an
    // uncompressed message costs little however much has arrived.
    static constexpr std::size_t kMaxReadChunk = 64u << 10;

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        using Clamped = decltype(boost::beast::buffers_prefix(kMaxReadChunk, buffers));
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto h, const Clamped& b) {
                auto ex = boost::asio::get_associated_executor(h, next_.get_executor());
                next_.async_read_some(
                    b, boost::asio::bind_executor(
                           ex, [this, b, h = std::move(h)](boost::system::error_code ec,
                                                          std::size_t n) mutable {
                               if (!ec && !inspect(b, n)) {
                                   ec = make_error_code(FrameLimitError::frame_too_long);
                               }
                               std::move(h)(ec, n);
                           }));
            },
            handler, boost::beast::buffers_prefix(kMaxReadChunk, buffers));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    template <class MutableBuffers>
    bool inspect(const MutableBuffers& buffers, std::size_t n) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end && n > 0; ++it) {
            boost::asio::const_buffer buf(*it);
            const std::size_t take = std::min(n, buf.size());
            if (!scanner_.feed(static_cast<const std::uint8_t*>(buf.data()), take)) return false;
            n -= take;
        }
        return true;
    }

    Next next_;
    FrameScanner scanner_;
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuard<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, FrameGuard<Next>& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

inline void append_debug_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// The WebSocket client over `Next`, configured with the connection's limits.
template <class Next>
class BasicWsSession final : public WsSession {
public:
    // `keep_alive` holds what the stream refers to (the TLS context) for the session's lifetime.
    template <class... Args>
    explicit BasicWsSession(std::shared_ptr<void> keep_alive, Args&&... args)
        : keep_alive_(std::move(keep_alive)), ws_(std::forward<Args>(args)...) {
        namespace websocket = boost::beast::websocket;
        websocket::permessage_deflate pmd;
        pmd.client_enable = true;
        ws_.set_option(pmd);
        ws_.read_message_max(kMaxMessageSize);
        ws_.write_buffer_bytes(kWriteBufferSize);
        ws_.auto_fragment(false);
        ws_.text(true);
    }

    ~BasicWsSession() override { close_now(); }

    Next& next() { return ws_.next_layer().next_layer(); }

    void async_handshake(const Target& target,
                         std::function<void(std::expected<HandshakeResponse, error::WebSocketError>)>
                             done) override {
        ws_.async_handshake(
            response_, target.host_header, target.resource,
            [this, done = std::move(done)](boost::system::error_code ec) {
                if (ec == boost::beast::websocket::error::upgrade_declined) {
                    done(std::unexpected(error::WebSocketError{
                        error::WebSocketError::Kind::Http, status_text()}));
                    return;
                }
                if (ec) {
                    done(std::unexpected(to_websocket_error(ec)));
                    return;
                }
                done(HandshakeResponse{status_text(), headers_debug()});
            });
    }

    void async_read_some(std::function<void(ReadEvent)> done) override {
        // The room offered always exceeds what one step can inflate: the WebSocket layer handles
        // a step that fills the room in the middle of a compressed message's last block wrongly
        // (it feeds the closing empty block again), so the room must never fill.
        if (room_.size() < filled_ + kStepRoom) room_.resize(std::max(filled_ + kStepRoom, 2 * room_.size()));
        ws_.async_read_some(
            boost::asio::buffer(room_.data() + filled_, kStepRoom),
            [this, done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                filled_ += n;
                ReadEvent ev;
                ev.bytes = n;
                if (!ec) {
                    if (!ws_.is_message_done()) {
                        ev.kind = ReadEvent::Kind::Partial;
                    } else {
                        ev.kind = ws_.got_text() ? ReadEvent::Kind::Text : ReadEvent::Kind::Binary;
                        ev.data = take_message();
                    }
                } else if (ec == boost::beast::websocket::error::closed) {
                    ev.kind = ReadEvent::Kind::Closed;
                } else {
                    ev.kind = ReadEvent::Kind::Failed;
                    ev.error = to_websocket_error(ec);
                    ev.error_debug = debug_error_code(ec);
                }
                done(std::move(ev));
            });
    }

    void async_write(const std::string& text,
                     std::function<void(std::optional<error::WebSocketError>)> done) override {
        ws_.async_write(boost::asio::buffer(text),
                        [size = text.size(), done = std::move(done)](boost::system::error_code ec,
                                                                     std::size_t written) {
                            if (ec) {
                                done(to_websocket_error(ec));
                            } else if (written < size) {
                                done(error::WebSocketError{error::WebSocketError::Kind::Io,
                                                           "Connection reset while sending"});
                            } else {
                                done(std::nullopt);
                            }
                        });
    }

    void close_now() override {
        boost::system::error_code ignored;
        auto& lowest = boost::beast::get_lowest_layer(ws_);
        if (lowest.is_open()) lowest.close(ignored);
    }

private:
    // One step reads at most one chunk from the connection (kMaxReadChunk) uncompressed, or at
    // most twice the WebSocket layer's 1,536-byte read buffer compressed, which inflates to at
    // most 1,032 times as much: under 3.2 MB.
    static constexpr std::size_t kStepRoom = 4u << 20;
    // A message up to this size is copied out, so that the room stays for the next one; a larger
    // one is handed out as it is.
    static constexpr std::size_t kKeptRoom = 64u << 10;

    std::string take_message() {
        std::string out;
        if (filled_ <= kKeptRoom) {
            out.assign(room_.data(), filled_);
        } else {
            room_.resize(filled_);
            out = std::move(room_);
            room_ = std::string();
        }
        filled_ = 0;
        return out;
    }

    std::string status_text() const {
        return fmt::format("{} {}", response_.result_int(), std::string_view(response_.reason()));
    }

    std::string headers_debug() const {
        std::string out = "{";
        bool first = true;
        for (const auto& field : response_) {
            if (!first) out += ", ";
            first = false;
            append_debug_quoted(out, field.name_string());
            out += ": ";
            append_debug_quoted(out, field.value());
        }
        out += "}";
        return out;
    }

    std::shared_ptr<void> keep_alive_;
    boost::beast::websocket::stream<FrameGuard<Next>> ws_;
    boost::beast::websocket::response_type response_;
    // The message being read: its first `filled_` bytes; the rest is room for the next step.
    std::string room_;
    std::size_t filled_ = 0;
};

}  // namespace tessary_rs::connection::socket::detail
