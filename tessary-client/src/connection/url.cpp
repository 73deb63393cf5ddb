// Turning a "ws://" or "wss://" URL into what the connection needs. Boost.URL's compiled part is
// built here, once for the whole program.

#include "connection/transport.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // IWYU pragma: keep
#include <boost/url/url_view.hpp>

#include <charconv>

namespace tessary_rs::connection::socket::detail {

std::expected<Target, error::WebSocketError> parse_target(const std::string& url) {
    using K = error::WebSocketError::Kind;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(error::WebSocketError{K::Url, parsed.error().message()});
    const boost::urls::url_view& u = *parsed;

    Target t;
    if (u.scheme() == "ws") {
        t.tls = false;
    } else if (u.scheme() == "wss") {
        t.tls = true;
    } else {
        return std::unexpected(error::WebSocketError{K::Url, "URL scheme not supported"});
    }
    if (!u.has_authority() || u.encoded_host().empty()) {
        return std::unexpected(error::WebSocketError{K::Url, "No host name in the URL"});
    }
    // After the authority a path must begin with "/"; the parser lets "host:12ab" through as
    // port 12 with a path "ab".
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
        return std::unexpected(error::WebSocketError{K::Url, "invalid port number"});
    }
    t.host = u.host_address();
    t.host_header = u.host_type() == boost::urls::host_type::ipv6 ||
                            u.host_type() == boost::urls::host_type::ipvfuture
                        ? "[" + t.host + "]"
                        : t.host;
    if (u.has_port() && !u.port().empty()) {
        const auto text = u.port();
        std::uint16_t port = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc{} || end != text.data() + text.size()) {
            return std::unexpected(error::WebSocketError{K::Url, "invalid port number"});
        }
        t.port = port;
    }
    t.resource = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        t.resource += '?';
        t.resource += u.encoded_query();
    }
    return t;
}

}  // namespace tessary_rs::connection::socket::detail
