// The production link: the WebSocket transport's socket behind the client's Link seam.

#include "tessary_rs/client/link.hpp"

namespace tessary_rs::client {
namespace {

namespace sock = connection::socket;

class SocketLink final : public Link {
public:
    explicit SocketLink(sock::Socket s) : socket_(std::move(s)) {}

    std::optional<ReceiveResult> next_message() override { return sock::next_message(socket_); }
    void receive_all() override { sock::receive_all(socket_); }
    std::deque<ReceiveResult> take_inbound() override { return socket_.take_inbound(); }
    void take_inbound_into(std::deque<ReceiveResult>& out) override {
        auto& inbound = socket_.inbound();
        if (inbound.empty()) return;
        if (out.empty()) {
            out.swap(inbound);
            return;
        }
        for (ReceiveResult& r : inbound) out.push_back(std::move(r));
        inbound.clear();
    }
    std::expected<void, error::Error> send(const protocol::ClientMessage& message) override {
        return sock::send(socket_, message);
    }

private:
    sock::Socket socket_;
};

class SocketAttempt final : public LinkAttempt {
public:
    explicit SocketAttempt(sock::SocketConnect c) : connect_(std::move(c)) {}

    std::optional<std::expected<std::unique_ptr<Link>, error::Error>> poll() override {
        auto done = connect_.poll();
        if (!done) return std::nullopt;
        if (!*done) return std::unexpected(std::move(done->error()));
        return std::unique_ptr<Link>(std::make_unique<SocketLink>(std::move(**done)));
    }

private:
    sock::SocketConnect connect_;
};

}  // namespace

std::unique_ptr<Link> socket_link(sock::Socket socket) {
    return std::make_unique<SocketLink>(std::move(socket));
}

Connector socket_connector() {
    return [](std::string url, const std::optional<sock::TlsConfig>& tls, bool plain_fallback) {
        return std::unique_ptr<LinkAttempt>(
            std::make_unique<SocketAttempt>(sock::connect(std::move(url), tls, plain_fallback)));
    };
}

}  // namespace tessary_rs::client

#include "tessary_rs/client/connection_sequence.hpp"

#include "ks_base/clock.hpp"
#include "ks_base/config_address.hpp"

#include <algorithm>

namespace tessary_rs::client {

// Lives beside the transport's link so that code which never opens a socket (tests with a
// scripted link) does not pull the transport in.
std::optional<ClientState> connect(std::optional<InternedText> game, const ConnectionSettings& settings) {
    if (!ks_base::config::normalise_url(settings.url) || settings.slot.empty()) return std::nullopt;
    ConnectionInputs in;
    // The check ignores white space at the ends; so does the connection, or " ws://host" would
    // be taken for a host name.
    std::string_view url = settings.url;
    url.remove_prefix(std::min(url.size(), url.find_first_not_of(" \t\n\r\v\f")));
    url.remove_suffix(url.size() - std::min(url.size(), url.find_last_not_of(" \t\n\r\v\f") + 1));
    in.url = std::string(url);
    in.password = settings.password;
    in.name = intern(settings.slot);
    in.game = game;
    return connect_with(std::move(in), socket_connector(), ks_base::system_clock());
}

}  // namespace tessary_rs::client
