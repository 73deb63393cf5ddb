// The connection state machine, the inbound and outbound queues. A connection attempt runs on a
// thread of its own (name lookup, connect, handshakes), which only hands its outcome back. Once
// connected, the connection's reactor runs on a reader thread of its own: it reads and writes the
// socket, and the owner's polls only take finished messages and queue outgoing ones.

#include "tessary_rs/connection/socket.hpp"

#include "client/frame_handover.hpp"
#include "connection/transport.hpp"

#include "tessary_rs/util/peer_text.hpp"

#include "platform/os/thread.hpp"

#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace tessary_rs::connection::socket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace detail;

namespace {

// The password's value as the "<--" debug line writes it.
constexpr const char* kMaskedPassword = "********";

// The first bytes of a message in pieces, for the "-->" line: never more than the log keeps.
std::string shown_text(const std::vector<std::string>& pieces) {
    std::string head;
    std::size_t size = 0;
    for (const auto& p : pieces) {
        size += p.size();
        if (head.size() <= util::peer_text::kLimit) head.append(p, 0, util::peer_text::kLimit + 1 - head.size());
    }
    if (size <= util::peer_text::kLimit) return head;
    const std::string_view kept = util::peer_text::utf8_prefix(head, util::peer_text::kLimit);
    return std::string(kept) + util::peer_text::cut_mark(size - kept.size());
}

std::string joined(std::vector<std::string>& pieces) {
    if (pieces.size() == 1) return std::move(pieces.front());
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (auto& p : pieces) {
        out += p;
        p = std::string();
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Socket

struct Socket::Impl {
    // Declared first so that it is destroyed last: handlers still queued in it are destroyed
    // with it, never run, after the streams they refer to are gone.
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<WsSession> session;
    // The owner's; filled from the hand-over by its own polls.
    std::deque<ReceiveResult> inbound;
    // Between the reader thread and the inbound queue: a large message is read on the blocking
    // pool, and every result still reaches the queue in the order its message arrived.
    client::detail::FrameHandover handover;

    // Only the reader thread touches these.
    // Frames not yet taken by the peer, oldest first; the front one is being written while
    // `writing` is set. A deque keeps the text of a write in flight where it is.
    std::deque<std::string> outbound;
    bool writing = false;
    std::uint64_t write_number = 0;
    std::chrono::steady_clock::time_point write_started;
    std::optional<asio::steady_timer> send_timer;
    bool reading = false;

    // Shared between the reader thread and the owner's thread.
    std::atomic<bool> ended{false};
    // Set by the reader thread when the results waiting for the owner reached the budget; the
    // owner's poll that takes them wakes it.
    std::atomic<bool> paused{false};
    std::atomic<std::int64_t> send_limit_ms{kSendTimeLimit.count()};

    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    platform::os::BackgroundThread reader;

    Impl(std::unique_ptr<asio::io_context> context, std::unique_ptr<WsSession> ws)
        : io(std::move(context)), session(std::move(ws)) {
        send_timer.emplace(*io);
        if (io->stopped()) io->restart();
        keep_running.emplace(io->get_executor());
        asio::post(*io, [this] { start_read(); });
        // The connection's own thread: it reads the socket and assembles the messages, so that
        // no frame of the owner ever waits for the network or for a large message to arrive.
        // Woken by every send and by every message that arrives: a background thread, so that it
        // never takes the core from the frame that woke it (nor from the one that starts it).
        auto started = platform::os::BackgroundThread::start("ks-net-reader", [this] {
            if (ks_base::catch_at_entry("socket reader", [this] { io->run(); })) return;
            // A broken invariant on the reader thread (reported by the panic hook) ends the
            // connection where its owner sees it, rather than leaving it silent for good.
            ended.store(true);
            handover.result(std::unexpected(error::Error{error::ConnectionInterrupted{}}));
        });
        if (!started) throw std::system_error(started.error().code, std::generic_category(), "socket reader");
        reader = std::move(*started);
    }

    ~Impl() {
        keep_running.reset();
        io->stop();
        if (reader.joinable()) reader.join();
        if (session) session->close_now();
        send_timer.reset();
        session.reset();
        io.reset();
    }

    bool over_budget() const {
        const auto waiting = handover.backlog();
        return waiting.results >= kReadBudget.messages || waiting.bytes >= kReadBudget.bytes;
    }

    // On the reader thread: reads on until the connection ends, or until what waits for the
    // owner reaches the budget (then the peer is held back by TCP until the owner takes it).
    void start_read() {
        if (reading || ended.load(std::memory_order_relaxed)) return;
        reading = true;
        session->async_read_some([this](ReadEvent ev) {
            reading = false;
            if (ended.load(std::memory_order_relaxed)) return;  // what an ended connection still reads is dropped
            const bool completed = ev.kind != ReadEvent::Kind::Partial;
            on_read(std::move(ev));
            if (ended.load(std::memory_order_relaxed)) return;
            if (completed && over_budget()) {
                paused.store(true);
                // The owner may have taken everything between the look and the flag.
                if (over_budget() || !paused.exchange(false)) return;
            }
            start_read();
        });
    }

    // On the owner's thread, after taking results.
    void wake_reader() {
        if (!paused.load() || over_budget()) return;
        asio::post(*io, [this] {
            if (paused.exchange(false)) start_read();
        });
    }

    // The debug lines that tell what was read are written where the results are taken, so that
    // they stand among the owner's own lines where the results take effect.
    void on_read(ReadEvent ev) {
        const bool debug = ks_base::log::level_enabled(ks_base::log::Level::Debug);
        switch (ev.kind) {
            case ReadEvent::Kind::Partial:
                return;
            case ReadEvent::Kind::Text: {
                std::string note = debug ? fmt::format("--> {}", shown_text(ev.pieces)) : std::string();
                handover.text(std::move(ev.pieces), std::move(note));
                return;
            }
            case ReadEvent::Kind::Binary: {
                const std::string bytes = joined(ev.pieces);
                handover.result(std::unexpected(error::Error{error::ProtocolError{
                    error::ProtocolError::BinaryMessage{std::vector<std::uint8_t>(bytes.begin(), bytes.end())}}}));
                return;
            }
            case ReadEvent::Kind::Closed:
                ended.store(true);
                handover.result(std::unexpected(error::Error{
                                    error::WebSocketError{error::WebSocketError::Kind::ConnectionClosed, {}}}),
                                "--> [closed]");
                return;
            case ReadEvent::Kind::Failed:
                ended.store(true);
                handover.result(std::unexpected(error::Error{std::move(ev.error)}),
                                fmt::format("--> [error] {}", ev.error_debug));
                return;
        }
    }

    // On the reader thread.
    void queue_write(std::string frame) {
        if (ended.load(std::memory_order_relaxed)) return;  // the connection's end is already queued
        outbound.push_back(std::move(frame));
        if (!writing) start_write();
    }

    void start_write() {
        writing = true;
        write_started = std::chrono::steady_clock::now();
        ++write_number;
        arm_send_timer();
        session->async_write(outbound.front(), [this](std::optional<error::WebSocketError> failure) {
            writing = false;
            send_timer->cancel();
            if (ended.load(std::memory_order_relaxed)) return;
            if (failure) {
                end_with(std::move(*failure));
                return;
            }
            outbound.pop_front();
            if (!outbound.empty()) start_write();
        });
    }

    // Ends the connection when the write in flight is not taken within the limit from its start.
    void arm_send_timer() {
        if (!writing) return;
        send_timer->expires_at(write_started + std::chrono::milliseconds(send_limit_ms.load()));
        send_timer->async_wait([this, number = write_number](const boost::system::error_code& ec) {
            if (ec || !writing || number != write_number || ended.load(std::memory_order_relaxed)) return;
            // The frame is half written at best; the stream cannot carry another one.
            end_with(error::WebSocketError{error::WebSocketError::Kind::Io,
                                           "the server did not take the message in time"});
        });
    }

    // Ends the connection on a failure of the outbound side; the error stands last in the
    // inbound queue, where the connection's owner sees it as it sees a read failure.
    void end_with(error::WebSocketError failure) {
        ended.store(true);
        std::string note = fmt::format("<-- [error] {}", error::Error{failure});
        handover.result(std::unexpected(error::Error{std::move(failure)}), std::move(note));
        session->close_now();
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
    std::vector<std::string> notes;
    s.handover.deliver(s.inbound, kReadBudget.messages, &notes);
    for (const auto& line : notes) ks_base::log::debug(kLogTarget, "{}", line);
    s.wake_reader();
}

bool wait_for_inbound(Socket& socket, std::chrono::milliseconds limit) {
    return socket.impl().handover.wait_ready(std::chrono::steady_clock::now() + limit);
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

    if (ks_base::log::level_enabled(ks_base::log::Level::Debug)) {
        const auto* connect = std::get_if<protocol::Connect>(&message);
        if (connect != nullptr && connect->password) {
            protocol::Connect masked = *connect;
            masked.password = kMaskedPassword;
            std::string shown = "[";
            if (protocol::write_client_message(masked, shown)) {
                shown += ']';
                ks_base::log::debug(kLogTarget, "<-- {}", shown);
            }
        } else {
            ks_base::log::debug(kLogTarget, "<-- {}", frame);
        }
    }

    auto& s = socket.impl();
    if (s.ended.load()) {
        return std::unexpected(error::Error{error::WebSocketError{error::WebSocketError::Kind::AlreadyClosed, {}}});
    }
    // Written by the reader thread, in the order the sends were made.
    asio::post(*s.io, [&s, frame = std::move(frame)]() mutable { s.queue_write(std::move(frame)); });
    return {};
}

void set_send_time_limit(Socket& socket, std::chrono::milliseconds limit) {
    auto& s = socket.impl();
    s.send_limit_ms.store(limit.count());
    // A write in flight is held to the new limit too (re-arming cancels the old wait).
    asio::post(*s.io, [&s] { s.arm_send_timer(); });
}

bool permits_plain_retry(const error::Error& first_attempt) {
    const auto* ws = first_attempt.get_if<error::WebSocketError>();
    return ws != nullptr && !ws->peer_spoke_tls;
}

// ---------------------------------------------------------------------------------------------
// SocketConnect

namespace {
std::atomic<std::int64_t> g_handshake_limit_ms{kHandshakeTimeLimit.count()};
}  // namespace

void set_handshake_time_limit(std::chrono::milliseconds limit) { g_handshake_limit_ms.store(limit.count()); }

// The attempt itself runs on a thread of its own, from the name lookup to the open Socket with
// its reader thread: connecting, the TLS and WebSocket handshakes and the reactor's first set-up
// cost a frame up to half a millisecond each, and a frame only ever looks whether it is done. The
// attempt's lines are all written on that thread, in their order, before it says it is done.
struct Attempt {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::string url;
    std::optional<TlsConfig> tls_config;
    bool plain_fallback = false;
    std::chrono::milliseconds handshake_limit{g_handshake_limit_ms.load()};

    Target target;
    bool plain_retry = false;      // the TLS stage failed and the plain attempt is under way
    bool tls_established = false;  // a TLS session with the server was set up

    std::optional<tcp::socket> tcp_socket;
    std::unique_ptr<TlsUpgrade> tls_upgrade;
    std::unique_ptr<WsSession> session;
    // Runs from the TCP connection to the end of the handshakes.
    std::optional<asio::steady_timer> handshake_timer;

    bool ready = false;
    std::optional<error::Error> failure;
    std::optional<Socket> socket;

    // The owner dropped the attempt: whatever is in progress ends, and nothing is handed out.
    // Set, and the reactor stopped, under `stop_mutex` while the reactor is still this attempt's.
    std::atomic<bool> dropped{false};
    std::mutex stop_mutex;
    bool reactor_handed_on = false;
    // Set by the attempt's thread once `failure` or `socket` holds the outcome.
    std::atomic<bool> finished{false};

    ~Attempt() { release_streams(); }

    void release_streams() {
        boost::system::error_code ignored;
        // The timer belongs to the reactor, which a ready attempt hands on to the Socket.
        handshake_timer.reset();
        if (session) session->close_now();
        session.reset();
        tls_upgrade.reset();
        if (tcp_socket && tcp_socket->is_open()) tcp_socket->close(ignored);
        tcp_socket.reset();
    }

    void fail(error::Error e) {
        if (handshake_timer) handshake_timer->cancel();
        // The first failure is the one that ended the attempt; what the closing streams report
        // after it (the handshake that the time limit cut off) is only its echo.
        if (failure) return;
        if (tcp_socket && tcp_socket->is_open()) {
            boost::system::error_code ignored;
            tcp_socket->close(ignored);
        }
        if (session) session->close_now();
        failure = std::move(e);
    }

    // The attempt's thread, from start to outcome.
    void run() {
        auto parsed = parse_target(url);
        if (!parsed) {
            fail(std::move(parsed.error()));
        } else {
            target = std::move(*parsed);
            begin_tcp();
            if (!failure && !dropped.load()) io->run();
        }
        if (dropped.load()) {
            release_streams();
            return;
        }
        if (!failure && !ready) fail(error::IoError{std::make_error_code(std::errc::interrupted), "the connection attempt did not finish"});
        if (failure) {
            release_streams();
            return;
        }
        {
            std::lock_guard lock(stop_mutex);
            if (dropped.load()) {
                release_streams();
                return;
            }
            reactor_handed_on = true;
        }
        auto ws = std::move(session);
        release_streams();
        socket.emplace(std::make_unique<Socket::Impl>(std::exchange(io, nullptr), std::move(ws)));
    }

    void begin_tcp() {
        ks_base::log::info(kLogTarget, "Establishing TCP connection to {}:{}...", target.host,
                          target.port);
        tcp_socket.emplace(*io);
        // The system's lookup can take as long as it likes: only this thread waits for it, and an
        // owner that drops the attempt meanwhile does not.
        tcp::resolver resolver(*io);
        boost::system::error_code ec;
        auto results = resolver.resolve(target.host, std::to_string(target.port), ec);
        if (dropped.load()) return;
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
            *tcp_socket, results, [this](const boost::system::error_code& connect_ec, const tcp::endpoint&) {
                if (connect_ec) {
                    fail(error::IoError{connect_ec});
                    return;
                }
                tcp_socket->async_wait(tcp::socket::wait_write, [this](const boost::system::error_code& wait_ec) {
                    if (wait_ec) {
                        fail(error::IoError{wait_ec});
                        return;
                    }
                    after_tcp();
                });
            });
    }

    // The server took the connection; from here on it has to answer within the limit.
    void arm_handshake_timer() {
        if (!handshake_timer) handshake_timer.emplace(*io);
        handshake_timer->expires_after(handshake_limit);
        handshake_timer->async_wait([this](const boost::system::error_code& ec) {
            if (ec || ready || failure) return;
            const double seconds = static_cast<double>(handshake_limit.count()) / 1000.0;
            failure = error::Error{error::IoError{std::make_error_code(std::errc::stream_timeout),
                                     fmt::format("the server took the connection but did not answer the "
                                                 "handshake within {:g} s",
                                                 seconds)}};
            // As when the owner drops the attempt: what waits on the network is abandoned with
            // the reactor, and the streams are closed once it has stopped.
            io->stop();
        });
    }

    void after_tcp() {
        arm_handshake_timer();
        if (!target.tls || plain_retry) {
            ks_base::log::info(kLogTarget, "Upgrading to WebSocket...");
            session = make_plain_session(std::move(*tcp_socket));
            tcp_socket.reset();
            handshake();
            return;
        }
        tls_upgrade = start_tls_upgrade(
            std::move(*tcp_socket), target, tls_config,
            [this](std::expected<std::unique_ptr<WsSession>, TlsFailure> result) {
                if (result) {
                    tls_established = true;
                    ks_base::log::info(kLogTarget, "Upgrading to WebSocket...");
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
            ks_base::log::info(kLogTarget,
                              "Upgrading to TLS failed: {}\nThe server speaks TLS; no plain TCP "
                              "connection is attempted.",
                              err);
            fail(std::move(err));
            return;
        }
        ks_base::log::info(kLogTarget, "Upgrading to TLS failed: {}\nAttempting plain TCP connection...",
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
                    // Whatever went wrong after a TLS session was set up (a proxy's refusal, a
                    // reset), the server speaks TLS: the same address must not be tried in plain
                    // text, where the password would cross the wire in the clear.
                    if (tls_established) response.error().peer_spoke_tls = true;
                    fail(std::move(response.error()));
                    return;
                }
                ks_base::log::info(kLogTarget, "WebSocket response: {}\n{}", response->status,
                                  response->headers);
                ready = true;
                if (handshake_timer) handshake_timer->cancel();
            });
    }
};

struct SocketConnect::Impl {
    enum class Phase : std::uint8_t { Start, Running, Delivered };
    Phase phase = Phase::Start;
    std::shared_ptr<Attempt> attempt = std::make_shared<Attempt>();

    ~Impl() {
        if (phase != Phase::Running) return;
        // The attempt's thread finishes on its own (a name lookup may take its time); closing
        // the reactor ends whatever waits on the network.
        std::lock_guard lock(attempt->stop_mutex);
        attempt->dropped.store(true);
        if (!attempt->reactor_handed_on) attempt->io->stop();
    }
};

SocketConnect::SocketConnect(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketConnect::SocketConnect(SocketConnect&&) noexcept = default;
SocketConnect& SocketConnect::operator=(SocketConnect&&) noexcept = default;
SocketConnect::~SocketConnect() = default;

std::optional<std::expected<Socket, error::Error>> SocketConnect::poll() {
    auto& s = *impl_;
    if (s.phase == Impl::Phase::Delivered) {
        ks_base::panic("SocketConnect polled after it delivered its result");
    }
    if (s.phase == Impl::Phase::Start) {
        s.phase = Impl::Phase::Running;
        // A background thread of its own, created off the frame: started on a frame, it does not
        // take that frame's core, nor does the frame wait for the thread to be made.
        platform::os::launch_detached(
            "ks-net-connect",
            [a = s.attempt] {
                if (!ks_base::catch_at_entry("socket connect", [&] { a->run(); })) {
                    // A broken invariant on the attempt's thread (reported by the panic hook).
                    a->socket.reset();
                    a->failure = error::Error{error::ConnectionInterrupted{}};
                }
                a->finished.store(true, std::memory_order_release);
            },
            [a = s.attempt](const platform::os::SystemError& failure) {
                a->failure = error::IoError{std::error_code(failure.code, std::generic_category()),
                                            "the connection attempt could not start"};
                a->finished.store(true, std::memory_order_release);
            });
    }
    if (!s.attempt->finished.load(std::memory_order_acquire)) return std::nullopt;
    s.phase = Impl::Phase::Delivered;
    auto& a = *s.attempt;
    if (a.failure || !a.socket) {
        return std::expected<Socket, error::Error>(
            std::unexpect, a.failure ? std::move(*a.failure) : error::Error{error::ConnectionInterrupted{}});
    }
    auto socket = std::move(*a.socket);
    a.socket.reset();
    return std::expected<Socket, error::Error>(std::move(socket));
}

SocketConnect connect(std::string url, std::optional<TlsConfig> tls_config, bool plain_fallback) {
    auto impl = std::make_unique<SocketConnect::Impl>();
    impl->attempt->url = std::move(url);
    impl->attempt->tls_config = std::move(tls_config);
    impl->attempt->plain_fallback = plain_fallback;
    return SocketConnect(std::move(impl));
}

}  // namespace tessary_rs::connection::socket
