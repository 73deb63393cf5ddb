// The update check's network work: one HTTPS GET on blocking sockets, on a thread of its own.
// Asio and OpenSSL stay in this file.

#include "kestrune_tessary/integrations/update_check.hpp"

#include "kestrune_tessary/runtime/file_jobs.hpp"

#include "ks_logic/core/release.hpp"
#include "ks_logic/integrations/update_check.hpp"
#include "ks_base/log.hpp"
#include "ks_base/panic.hpp"
#include "shared/probes.hpp"
#include "platform/os/thread.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

// The maker's host that serves the document. The release build sets it; until then the default
// names a reserved domain that never resolves, so an unset build never asks anyone else.
#ifndef KS_UPDATE_HOST
#define KS_UPDATE_HOST "updates.kestrune-tessary.invalid"
#endif

namespace kestrune_tessary::update_check {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace logic = ks_logic::update_check;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Debian's ca-certificates bundle: the public web roots this build trusts. The operating
// system's store is not consulted.
constexpr const char* kBundledRoots = "/etc/ssl/certs/ca-certificates.crt";

struct ProcessState {
    std::atomic<bool> started{false};
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    std::optional<std::string> notice;  // set once, never cleared
    bool notice_shown = false;
    // True while a notice waits to be shown; written under the mutex, read without it by the
    // per-frame take.
    std::atomic<bool> notice_waiting{false};
    Endpoint endpoint = release_endpoint();
};

// Never destroyed: a detached check may still be running when the process's statics go.
ProcessState& process() {
    static ProcessState* const state = new ProcessState;
    return *state;
}

Endpoint current_endpoint() {
    std::lock_guard lock(process().mutex);
    return process().endpoint;
}

void store_notice(std::string text) {
    std::lock_guard lock(process().mutex);
    if (!process().notice) {
        process().notice = std::move(text);
        process().notice_waiting.store(!process().notice_shown, std::memory_order_release);
    }
}

bool is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// A DNS name the certificate can be checked against: dot-separated labels of letters, digits,
// hyphens and underscores, none empty or longer than 63, at most 253 characters in all.
bool is_dns_name(std::string_view host) {
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed || ++label > 63) {
            return false;
        }
    }
    return label > 0;
}

// Runs one started operation on `io` for at most `timeout`. A blocked operation past its
// deadline is cancelled and reported as timed out.
error_code run_for_deadline(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds timeout,
                            const std::optional<error_code>& outcome) {
    io.restart();
    io.run_for(timeout);
    if (outcome) {
        return *outcome;
    }
    error_code ignored;
    socket.cancel(ignored);
    io.restart();
    io.run();  // lets the cancelled operation complete
    return asio::error::timed_out;
}

std::optional<std::string> fetch(const Endpoint& endpoint) {
    // 1. A TLS client that verifies the chain against the trusted roots and the host name.
    ssl::context context(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
        return std::nullopt;
    }
    error_code ec;
    if (endpoint.root_certificates_pem) {
        context.add_certificate_authority(asio::buffer(*endpoint.root_certificates_pem), ec);
    } else {
        context.load_verify_file(kBundledRoots, ec);
    }
    if (ec) {
        return std::nullopt;
    }
    context.set_verify_mode(ssl::verify_peer);
    const bool ip = is_ip_address(endpoint.host);
    if (!ip && !is_dns_name(endpoint.host)) {
        return std::nullopt;
    }

    // 2. Resolve and connect, trying each address in turn; the connect keeps the platform's own
    //    time-out.
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
    if (ec) {
        return std::nullopt;
    }
    ssl::stream<tcp::socket> stream(io, context);
    asio::connect(stream.next_layer(), addresses, ec);
    if (ec) {
        return std::nullopt;
    }
    SSL* const tls = stream.native_handle();
    const bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), endpoint.host.c_str()) == 1
                          : SSL_set_tlsext_host_name(tls, endpoint.host.c_str()) == 1 &&
                                SSL_set1_host(tls, endpoint.host.c_str()) == 1;
    if (!named) {
        return std::nullopt;
    }
    tcp::socket& socket = stream.next_layer();

    // 3. The handshake and the request, each write bounded by the write time-out.
    std::optional<error_code> outcome;
    stream.async_handshake(ssl::stream_base::client, [&](error_code e) { outcome = e; });
    if (run_for_deadline(io, socket, endpoint.io_timeout, outcome)) {
        return std::nullopt;
    }
    const std::string request = logic::request_text(logic::kDocumentPath, endpoint.host);
    outcome.reset();
    asio::async_write(stream, asio::buffer(request), [&](error_code e, std::size_t) { outcome = e; });
    if (run_for_deadline(io, socket, endpoint.io_timeout, outcome)) {
        return std::nullopt;
    }

    // 4. Read until the stream ends or fails. A time-out or a close without a close notice ends
    //    the response too, and what arrived is used: the document often arrives whole before the
    //    server gets round to closing.
    std::string response;
    std::array<char, logic::kReadPieceBytes> piece;
    for (;;) {
        outcome.reset();
        std::size_t received = 0;
        stream.async_read_some(asio::buffer(piece), [&](error_code e, std::size_t n) {
            outcome = e;
            received = n;
        });
        const error_code read = run_for_deadline(io, socket, endpoint.io_timeout, outcome);
        response.append(piece.data(), received);
        if (response.size() > logic::kMaxResponseBytes) {
            return std::nullopt;
        }
        if (read || received == 0) {
            break;
        }
    }

    // 5-7. The document inside the response.
    return logic::document_from_response(response);
}

void thread_entry() {
    ks_base::set_thread_name("ks-update-check");
    ks_base::catch_at_entry("ks-update-check", [] { run(); });
    std::lock_guard lock(process().mutex);
    --process().running;
    process().idle.notify_all();
}

}  // namespace

Endpoint release_endpoint() {
    return Endpoint{KS_UPDATE_HOST, 443, std::nullopt, std::chrono::milliseconds(8000)};
}

void start() {
    if (process().started.exchange(true)) {
        return;
    }
    if (!shared::probes::is_enabled_env_first("KS_UPDATE_CHECK", "update_check")) {
        ks_base::log::info(kLogTarget, "update-check: OFF (probes.update_check=false / KS_UPDATE_CHECK=0)");
        return;
    }
    {
        std::lock_guard lock(process().mutex);
        ++process().running;
    }
    // A background thread: asked for on the frame that finishes the connection, where its TLS
    // set-up must not take that frame's core, and started by the file-jobs worker, where starting
    // a thread does not take the frame's time either.
    kestrune_tessary::runtime::run_file_job([] {
        auto thread = platform::os::BackgroundThread::start("ks-update-check", thread_entry);
        if (!thread) {
            // No thread, no check: given up without a line.
            std::lock_guard lock(process().mutex);
            --process().running;
            process().idle.notify_all();
            return;
        }
        thread->detach();
    });
}

void run() {
    const auto text = fetch_latest();
    if (!text) {
        ks_base::log::debug(kLogTarget, "update-check: fetch failed; no news");
        return;
    }
    const auto manifest = logic::parse_manifest(*text);
    if (!manifest) {
        ks_base::log::debug(kLogTarget, "update-check: body did not parse; no news");
        return;
    }
    ks_base::log::info(kLogTarget, "update-check: stable is v{} contract/{} (this build: v{} contract/{})",
                      manifest->version, manifest->contract, ks_logic::release::version(), logic::kBuildContract);
    if (auto text_to_show = logic::describe_update(ks_logic::release::version(), logic::kBuildContract, *manifest)) {
        store_notice(std::move(*text_to_show));
    }
}

std::optional<std::string> fetch_latest() {
    return fetch_latest(current_endpoint());
}

std::optional<std::string> fetch_latest(const Endpoint& endpoint) {
    try {
        return fetch(endpoint);
    } catch (const std::exception&) {
        // Asio reports a few setup failures (a context or socket it cannot create) by throwing.
        return std::nullopt;
    }
}

std::optional<std::string> take_notice_to_show() {
    if (!process().notice_waiting.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(process().mutex);
    if (process().notice_shown || !process().notice) {
        return std::nullopt;
    }
    process().notice_shown = true;
    process().notice_waiting.store(false, std::memory_order_relaxed);
    return process().notice;
}

namespace test_support {

std::optional<std::string> notice() {
    std::lock_guard lock(process().mutex);
    return process().notice;
}

void set_endpoint(Endpoint endpoint) {
    std::lock_guard lock(process().mutex);
    process().endpoint = std::move(endpoint);
}

bool wait_for_check(std::chrono::milliseconds timeout) {
    std::unique_lock lock(process().mutex);
    return process().idle.wait_for(lock, timeout, [] { return process().running == 0; });
}

void reset_process_state() {
    wait_for_check(std::chrono::seconds(60));
    std::lock_guard lock(process().mutex);
    process().started.store(false);
    process().notice.reset();
    process().notice_shown = false;
    process().notice_waiting.store(false);
    process().endpoint = release_endpoint();
}

}  // namespace test_support

}  // namespace kestrune_tessary::update_check
