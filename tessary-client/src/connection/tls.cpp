// The TLS flavour and the TLS stage of a connect. Two clients are tried in turn over the same TCP
// connection: the built-in one, which trusts the bundled list of public root authorities (or the
// roots a TlsConfig names), and the platform one, which trusts the operating system's default
// store. Both verify the server's name.
//
// Each stage also notes whether the server showed that it speaks TLS: a handshake message or an
// alert read from it. A server that speaks TLS and was refused (bad certificate, wrong name, an
// alert) must not be retried in plain text, where the room password would cross the wire in the
// clear; the caller reads that note from the failure.

#include "connection/transport.hpp"
#include "connection/ws_session.hpp"

#include "ks_base/log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tessary_rs::connection::socket::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsSession = BasicWsSession<ssl::stream<tcp::socket>>;

// Debian's ca-certificates bundle: the public web roots the built-in client ships with.
constexpr const char* kBundledRoots = "/etc/ssl/certs/ca-certificates.crt";

struct PeerSignals {
    bool spoke_tls = false;
};

extern "C" void note_peer_message(int write_p, int /*version*/, int content_type,
                                  const void* /*buf*/, std::size_t /*len*/, SSL* /*ssl*/,
                                  void* arg) {
    if (write_p != 0 || arg == nullptr) return;
    if (content_type == SSL3_RT_HANDSHAKE || content_type == SSL3_RT_ALERT) {
        static_cast<PeerSignals*>(arg)->spoke_tls = true;
    }
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_context(
    bool builtin, const std::optional<TlsConfig>& config) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
        return std::unexpected(std::string("TLS 1.2 is not available"));
    }
    boost::system::error_code ec;
    if (!builtin) {
        ctx->set_default_verify_paths(ec);
    } else if (config) {
        ctx->add_certificate_authority(asio::buffer(config->root_certificates_pem), ec);
    } else {
        ctx->load_verify_file(kBundledRoots, ec);
    }
    if (ec) return std::unexpected(fmt::format("failed to load the root certificates: {}", ec.message()));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

class TlsUpgradeImpl final : public TlsUpgrade {
public:
    using Done = std::function<void(std::expected<std::unique_ptr<WsSession>, TlsFailure>)>;

    TlsUpgradeImpl(const Target& target, const std::optional<TlsConfig>& config, Done done)
        : target_(target), config_(config), done_(std::move(done)) {}

    void start(tcp::socket tcp) {
        ks_base::log::info(kLogTarget, "Upgrading to TLS (built-in TLS client)...");
        run_stage(std::move(tcp), /*builtin=*/true);
    }

private:
    void run_stage(tcp::socket tcp, bool builtin) {
        builtin_ = builtin;
        signals_ = PeerSignals{};
        auto ctx = make_context(builtin, config_);
        if (!ctx) {
            stage_failed(std::move(tcp), std::move(ctx.error()));
            return;
        }
        session_ = std::make_unique<TlsSession>(*ctx, std::move(tcp), **ctx);
        auto& stream = session_->next();
        SSL* ssl = stream.native_handle();
        // The certificate must name the host we asked for: its DNS name, or its IP address when
        // the URL gave one (then no server name is sent either).
        const bool named_ok =
            is_ip_address(target_.host)
                ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) == 1
                : SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1 &&
                      SSL_set1_host(ssl, target_.host.c_str()) == 1;
        if (!named_ok) {
            stage_failed(take_tcp(), "the server name cannot be used for TLS");
            return;
        }
        SSL_set_msg_callback(ssl, &note_peer_message);
        SSL_set_msg_callback_arg(ssl, &signals_);
        stream.async_handshake(ssl::stream_base::client, [this](boost::system::error_code ec) {
            if (!ec) {
                done_(std::unique_ptr<WsSession>(std::move(session_)));
                return;
            }
            // Leave the failed stream's own completion before taking its socket over.
            asio::post(session_->next().get_executor(), [this, ec] {
                std::string reason = describe_failure(ec);
                stage_failed(take_tcp(), std::move(reason));
            });
        });
    }

    tcp::socket take_tcp() {
        tcp::socket tcp = std::move(session_->next().next_layer());
        session_.reset();
        return tcp;
    }

    std::string describe_failure(const boost::system::error_code& ec) {
        std::string text = to_websocket_error(ec).detail;
        if (session_) {
            const long verify = SSL_get_verify_result(session_->next().native_handle());
            if (verify != X509_V_OK) {
                text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
            }
        }
        return text;
    }

    void stage_failed(tcp::socket tcp, std::string reason) {
        if (builtin_) {
            first_reason_ = reason;
            first_spoke_tls_ = signals_.spoke_tls;
            ks_base::log::info(kLogTarget,
                              "TLS upgrade with the built-in TLS client failed: {}; falling back "
                              "to the platform TLS client",
                              reason);
            ks_base::log::info(kLogTarget, "Upgrading to TLS (platform TLS client)...");
            ks_base::log::info(kLogTarget, "Using the platform TLS client");
            run_stage(std::move(tcp), /*builtin=*/false);
            return;
        }
        boost::system::error_code ignored;
        tcp.close(ignored);
        // When only the built-in stage reached the server's TLS, its failure is the one that
        // says what went wrong; the platform stage then only saw the connection it left behind.
        const bool use_first = first_spoke_tls_ && !signals_.spoke_tls;
        error::WebSocketError err{error::WebSocketError::Kind::Tls,
                                  use_first ? first_reason_ : std::move(reason)};
        err.peer_spoke_tls = first_spoke_tls_ || signals_.spoke_tls;
        done_(std::unexpected(TlsFailure{std::move(err)}));
    }

    Target target_;
    std::optional<TlsConfig> config_;
    Done done_;
    bool builtin_ = true;
    PeerSignals signals_;
    std::string first_reason_;
    bool first_spoke_tls_ = false;
    std::unique_ptr<TlsSession> session_;
};

}  // namespace

std::unique_ptr<TlsUpgrade> start_tls_upgrade(
    tcp::socket tcp, const Target& target, const std::optional<TlsConfig>& config,
    std::function<void(std::expected<std::unique_ptr<WsSession>, TlsFailure>)> done) {
    auto upgrade = std::make_unique<TlsUpgradeImpl>(target, config, std::move(done));
    upgrade->start(std::move(tcp));
    return upgrade;
}

}  // namespace tessary_rs::connection::socket::detail
