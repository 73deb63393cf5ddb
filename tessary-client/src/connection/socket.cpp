// The connection state machine, the inbound queue and the send path. Every asynchronous step
// completes inside io_context::poll(), which only the owner's polls call: nothing here runs on a
// thread of its own except the resolver's helper thread, which only hands its result back.

#include "tessary_rs/connection/socket.hpp"

#include "client/frame_handover.hpp"
#include "connection/transport.hpp"

#include "shared/log.hpp"
#include "shared/panic.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <utility>

namespace tessary_rs::connection::socket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace detail;

namespace {

// How long a send may wait for the peer to take its bytes before the connection is given up.
// A frame that cannot be written whole leaves the stream unusable, so it is closed.
constexpr std::chrono::seconds kSendDeadline{10};

// The password's value as the "<--" debug line writes it.
constexpr const char* kMaskedPassword = "********";

void poll_io(asio::io_context& io) {
    if (io.stopped()) io.restart();
    io.poll();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Socket

struct Socket::Impl {
    // Declared first so that it is destroyed last: handlers still queued in it are destroyed
    // with it, never run, after the streams they refer to are gone.
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<WsSession> session;
    std::deque<ReceiveResult> inbound;
    client::detail::FrameHandover handover;  // large frames are read off the polling thread
    bool reading = false;
    bool ended = false;

    Impl(std::unique_ptr<asio::io_context> context, std::unique_ptr<WsSession> ws)
        : io(std::move(context)), session(std::move(ws)) {}

    ~Impl() {
        if (session) session->close_now();
        session.reset();
        io.reset();
    }

    void start_read() {
        reading = true;
        session->async_read([this](ReadEvent ev) {
            reading = false;
            on_read(std::move(ev));
            if (!ended) start_read();
        });
    }

    void on_read(ReadEvent ev) {
        switch (ev.kind) {
            case ReadEvent::Kind::Text: {
                shared::log::debug(kLogTarget, "--> {}", ev.data);
                handover.text(std::move(ev.data));
                return;
            }
            case ReadEvent::Kind::Binary:
                handover.result(std::unexpected(error::Error{error::ProtocolError{
                    error::ProtocolError::BinaryMessage{
                        std::vector<std::uint8_t>(ev.data.begin(), ev.data.end())}}}));
                return;
            case ReadEvent::Kind::Closed:
                shared::log::debug(kLogTarget, "--> [closed]");
                handover.result(std::unexpected(error::Error{
                    error::WebSocketError{error::WebSocketError::Kind::ConnectionClosed, {}}}));
                ended = true;
                return;
            case ReadEvent::Kind::Failed:
                shared::log::debug(kLogTarget, "--> [error] {}", ev.error_debug);
                handover.result(std::unexpected(error::Error{std::move(ev.error)}));
                ended = true;
                return;
        }
    }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

std::deque<ReceiveResult>& Socket::inbound() { return impl_->inbound; }
const std::deque<ReceiveResult>& Socket::inbound() const { return impl_->inbound; }
std::deque<ReceiveResult> Socket::take_inbound() { return std::exchange(impl_->inbound, {}); }

void receive_all(Socket& socket) {
    auto& s = socket.impl();
    if (s.ended) return s.handover.deliver(s.inbound);
    if (!s.reading) s.start_read();
    poll_io(*s.io);
    s.handover.deliver(s.inbound);
}

std::optional<ReceiveResult> next_message(Socket& socket) {
    receive_all(socket);
    auto& queue = socket.inbound();
    if (queue.empty()) return std::nullopt;
    ReceiveResult front = std::move(queue.front());
    queue.pop_front();
    return front;
}

std::expected<void, error::Error> send(Socket& socket, const protocol::ClientMessage& message) {
    std::string frame;
    frame.reserve(128);
    frame += '[';
    if (auto written = protocol::write_client_message(message, frame); !written) {
        return std::unexpected(error::Error{error::Serialize{written.error().message}});
    }
    frame += ']';

    if (shared::log::level_enabled(shared::log::Level::Debug)) {
        const auto* connect = std::get_if<protocol::Connect>(&message);
        if (connect != nullptr && connect->password) {
            protocol::Connect masked = *connect;
            masked.password = kMaskedPassword;
            std::string shown = "[";
            if (protocol::write_client_message(masked, shown)) {
                shown += ']';
                shared::log::debug(kLogTarget, "<-- {}", shown);
            }
        } else {
            shared::log::debug(kLogTarget, "<-- {}", frame);
        }
    }

    auto& s = socket.impl();
    bool done = false;
    std::optional<error::WebSocketError> failure;
    s.session->async_write(frame, [&](std::optional<error::WebSocketError> result) {
        done = true;
        failure = std::move(result);
    });
    const auto deadline = std::chrono::steady_clock::now() + kSendDeadline;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The frame is half written at best; the stream cannot carry another one.
            s.session->close_now();
            s.ended = true;
            // Let the aborted write complete so that `frame` is no longer referenced.
            while (!done) {
                if (s.io->stopped()) s.io->restart();
                s.io->run_one();
            }
            return std::unexpected(error::Error{error::WebSocketError{
                error::WebSocketError::Kind::Io, "the server did not take the message in time"}});
        }
        if (s.io->stopped()) s.io->restart();
        s.io->run_one_for(deadline - now);
    }
    if (failure) return std::unexpected(error::Error{std::move(*failure)});
    return {};
}

bool permits_plain_retry(const error::Error& first_attempt) {
    const auto* ws = first_attempt.get_if<error::WebSocketError>();
    return ws != nullptr && !ws->peer_spoke_tls;
}

// ---------------------------------------------------------------------------------------------
// SocketConnect

struct SocketConnect::Impl {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::string url;
    std::optional<TlsConfig> tls_config;
    bool plain_fallback = false;

    enum class Phase : std::uint8_t { Start, Running, Delivered };
    Phase phase = Phase::Start;
    Target target;
    bool plain_retry = false;  // the TLS stage failed and the plain attempt is under way

    std::optional<tcp::resolver> resolver;
    std::optional<tcp::socket> tcp_socket;
    std::unique_ptr<TlsUpgrade> tls_upgrade;
    std::unique_ptr<WsSession> session;

    bool ready = false;
    std::optional<error::Error> failure;

    ~Impl() { release_streams(); }

    void release_streams() {
        boost::system::error_code ignored;
        if (session) session->close_now();
        session.reset();
        tls_upgrade.reset();
        if (tcp_socket && tcp_socket->is_open()) tcp_socket->close(ignored);
        tcp_socket.reset();
        resolver.reset();
    }

    void fail(error::Error e) {
        if (tcp_socket && tcp_socket->is_open()) {
            boost::system::error_code ignored;
            tcp_socket->close(ignored);
        }
        if (session) session->close_now();
        failure = std::move(e);
    }

    void start() {
        auto parsed = parse_target(url);
        if (!parsed) {
            fail(std::move(parsed.error()));
            return;
        }
        target = std::move(*parsed);
        begin_tcp();
    }

    void begin_tcp() {
        shared::log::info(kLogTarget, "Establishing TCP connection to {}:{}...", target.host,
                          target.port);
        resolver.emplace(*io);
        tcp_socket.emplace(*io);
        resolver->async_resolve(
            target.host, std::to_string(target.port),
            [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                if (ec) {
                    fail(error::IoError{ec});
                    return;
                }
                if (results.empty()) {
                    fail(error::IoError{std::make_error_code(std::errc::invalid_argument),
                                        "could not connect to any of the addresses"});
                    return;
                }
                asio::async_connect(
                    *tcp_socket, results,
                    [this](const boost::system::error_code& connect_ec, const tcp::endpoint&) {
                        if (connect_ec) {
                            fail(error::IoError{connect_ec});
                            return;
                        }
                        tcp_socket->async_wait(tcp::socket::wait_write,
                                               [this](const boost::system::error_code& wait_ec) {
                                                   if (wait_ec) {
                                                       fail(error::IoError{wait_ec});
                                                       return;
                                                   }
                                                   after_tcp();
                                               });
                    });
            });
    }

    void after_tcp() {
        if (!target.tls || plain_retry) {
            shared::log::info(kLogTarget, "Upgrading to WebSocket...");
            session = make_plain_session(std::move(*tcp_socket));
            tcp_socket.reset();
            handshake();
            return;
        }
        tls_upgrade = start_tls_upgrade(
            std::move(*tcp_socket), target, tls_config,
            [this](std::expected<std::unique_ptr<WsSession>, TlsFailure> result) {
                if (result) {
                    shared::log::info(kLogTarget, "Upgrading to WebSocket...");
                    session = std::move(*result);
                    handshake();
                    return;
                }
                on_tls_failed(std::move(result.error().error));
            });
        tcp_socket.reset();
    }

    void on_tls_failed(error::WebSocketError err) {
        if (!plain_fallback) {
            fail(std::move(err));
            return;
        }
        if (err.peer_spoke_tls) {
            shared::log::info(kLogTarget,
                              "Upgrading to TLS failed: {}\nThe server speaks TLS; no plain TCP "
                              "connection is attempted.",
                              err);
            fail(std::move(err));
            return;
        }
        shared::log::info(kLogTarget, "Upgrading to TLS failed: {}\nAttempting plain TCP connection...",
                          err);
        plain_retry = true;
        // The upgrade object is still inside its own completion; start over from the reactor.
        asio::post(*io, [this] {
            tls_upgrade.reset();
            begin_tcp();
        });
    }

    void handshake() {
        session->async_handshake(
            target, [this](std::expected<HandshakeResponse, error::WebSocketError> response) {
                if (!response) {
                    fail(std::move(response.error()));
                    return;
                }
                shared::log::info(kLogTarget, "WebSocket response: {}\n{}", response->status,
                                  response->headers);
                ready = true;
            });
    }
};

SocketConnect::SocketConnect(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketConnect::SocketConnect(SocketConnect&&) noexcept = default;
SocketConnect& SocketConnect::operator=(SocketConnect&&) noexcept = default;
SocketConnect::~SocketConnect() = default;

std::optional<std::expected<Socket, error::Error>> SocketConnect::poll() {
    auto& s = *impl_;
    if (s.phase == Impl::Phase::Delivered) {
        shared::panic("SocketConnect polled after it delivered its result");
    }
    if (s.phase == Impl::Phase::Start) {
        s.phase = Impl::Phase::Running;
        s.start();
    }
    if (!s.failure && !s.ready) poll_io(*s.io);

    if (s.failure) {
        s.phase = Impl::Phase::Delivered;
        s.release_streams();
        return std::expected<Socket, error::Error>(std::unexpect, std::move(*s.failure));
    }
    if (s.ready) {
        s.phase = Impl::Phase::Delivered;
        auto session = std::move(s.session);
        s.release_streams();
        return std::expected<Socket, error::Error>(
            Socket(std::make_unique<Socket::Impl>(std::exchange(s.io, nullptr), std::move(session))));
    }
    return std::nullopt;
}

SocketConnect connect(std::string url, std::optional<TlsConfig> tls_config, bool plain_fallback) {
    auto impl = std::make_unique<SocketConnect::Impl>();
    impl->url = std::move(url);
    impl->tls_config = std::move(tls_config);
    impl->plain_fallback = plain_fallback;
    return SocketConnect(std::move(impl));
}

}  // namespace tessary_rs::connection::socket
