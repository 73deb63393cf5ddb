/*
 * Decides whether a server address can be used for connecting and, when it cannot, says why in a
 * few words. `unusable_address` narrows one view step by step: it trims white space, takes off the
 * scheme, then splits the rest into host and port and checks each. The first failing step returns
 * its reason, so the order of the steps decides which message appears. An empty optional means the
 * address passed; `normalise_url` reduces that to a yes or no and hands back no rewritten address.
 */
#include "ks_base/config_address.hpp"

namespace ks_base::config {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a URL's host may hold unbracketed: the transport's URL parser takes nothing else.
bool is_host_name(std::string_view host) {
    for (char c : host) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%') return false;
    }
    return true;
}

bool is_ipv6_text(std::string_view host) {
    for (char c : host) {
        if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    return host.find(':') != std::string_view::npos;
}

bool is_port(std::string_view port) {
    // Five digits at most keep `value` at or below 99999, so the sum cannot overflow. Leading
    // zeros count: "00080" passes as 80, "000080" does not.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string_view> unusable_address(std::string_view address) {
    while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
    while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
    if (address.empty()) return "no address";
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
        const std::string_view name = address.substr(0, scheme);
        if (name != "ws" && name != "wss") return "use ws:// or wss://";
        address.remove_prefix(scheme + 3);
    }
    // The client always asks for the server's root; a path would be dropped or refused by it.
    if (address.find_first_of("/?#") != std::string_view::npos) return "no path";
    if (address.find('@') != std::string_view::npos) return "no user name or password (user:password@)";

    std::string_view host = address;
    std::optional<std::string_view> port;
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos) return "an IPv6 address needs its closing ']'";
        // For "[::1]:38281", `close` is 4, so the host is "::1" and `rest` is ":38281".
        host = address.substr(1, close - 1);
        const std::string_view rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return "only a ':' and a port may follow the ']'";
            port = rest.substr(1);
        }
        if (host.empty()) return "no host";
        if (!is_ipv6_text(host)) return "not an IPv6 address between the brackets";
    } else {
        // Splitting at the last colon leaves any earlier one in `host`: "::1" becomes ":" and "1",
        // which the bracket message below catches.
        if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
            host = address.substr(0, colon);
            port = address.substr(colon + 1);
        }
        if (host.empty()) return "no host";
        if (host.find(':') != std::string_view::npos) return "an IPv6 address goes in brackets, as in [::1]:38281";
        if (!is_host_name(host)) return "not a host name";
    }
    // "host:" holds an empty port and fails, while "host" holds none and passes.
    if (port) {
        if (port->empty()) return "no port after the ':'";
        if (!is_port(*port)) return "the port must be a number from 1 to 65535";
    }
    return std::nullopt;
}

bool normalise_url(std::string_view address) { return !unusable_address(address).has_value(); }

}  // namespace ks_base::config
