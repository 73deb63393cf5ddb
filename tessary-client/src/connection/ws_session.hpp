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
#include <vector>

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

    // How much one read from the connection may take. The WebSocket layer reads an uncompressed
    // payload straight into the reader's room: up to kDirectRead at once, so that a step costs
    // little however much has arrived. Everything else (frame headers, and compressed payload,
    // which it inflates out of its own small buffer) it reads kLayerRead at a time, so that one
    // step inflates little however well the peer compressed: a step takes in at most three
    // such reads, which inflate to at most 1,032 times as much.
    static constexpr std::size_t kDirectRead = 64u << 10;
    static constexpr std::size_t kLayerRead = 128;
    static constexpr std::size_t kMostInflatedPerStep = 3 * kLayerRead * 1032;

    // Where the reader's room for the next step lies.
    void set_room(const char* begin, std::size_t size) {
        room_begin_ = begin;
        room_end_ = begin + size;
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        using Clamped = decltype(boost::beast::buffers_prefix(kDirectRead, buffers));
        const auto first = boost::asio::buffer_sequence_begin(buffers);
        const char* at = first == boost::asio::buffer_sequence_end(buffers)
                             ? nullptr
                             : static_cast<const char*>(boost::asio::mutable_buffer(*first).data());
        const bool direct = at != nullptr && at >= room_begin_ && at < room_end_;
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
            handler, boost::beast::buffers_prefix(direct ? kDirectRead : kLayerRead, buffers));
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
    const char* room_begin_ = nullptr;
    const char* room_end_ = nullptr;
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
        // (it feeds the closing empty block again, and the stream breaks), so the room must
        // never fill.
        if (!room_) room_ = std::make_unique_for_overwrite<char[]>(kRoomSize);
        if (kRoomSize - filled_ < kStepRoom) set_piece_aside();
        ws_.next_layer().set_room(room_.get() + filled_, kStepRoom);
        ws_.async_read_some(
            boost::asio::buffer(room_.get() + filled_, kStepRoom),
            [this, done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                filled_ += n;
                ReadEvent ev;
                ev.bytes = n;
                if (!ec) {
                    if (!ws_.is_message_done()) {
                        ev.kind = ReadEvent::Kind::Partial;
                    } else {
                        ev.kind = ws_.got_text() ? ReadEvent::Kind::Text : ReadEvent::Kind::Binary;
                        ev.pieces = take_message();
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
    // More than one step can put into it (see FrameGuard), with room to spare for the few
    // bytes an inflater may still owe from the step before.
    static constexpr std::size_t kStepRoom = 1u << 20;
    static_assert(kStepRoom >= FrameGuard<Next>::kDirectRead &&
                  kStepRoom >= FrameGuard<Next>::kMostInflatedPerStep + (64u << 10));
    // A long message is set aside in pieces of at least a MiB whenever the room cannot take
    // another step, so that it never grows by copying all it holds so far within one step.
    static constexpr std::size_t kRoomSize = 2 * kStepRoom;

    void set_piece_aside() {
        pieces_.emplace_back(room_.get(), filled_);
        filled_ = 0;
    }

    std::vector<std::string> take_message() {
        set_piece_aside();
        return std::exchange(pieces_, {});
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
    // The message being read: the pieces set aside, then the first `filled_` bytes of the room
    // (the rest of it is room for the next steps).
    std::vector<std::string> pieces_;
    std::unique_ptr<char[]> room_;  // allocated once, never cleared: only what a step wrote is read
    std::size_t filled_ = 0;
};

}  // namespace tessary_rs::connection::socket::detail
