#pragma once
// The check of a server address from the connection configuration, in the base so that the
// protocol client's connect, the connection driver's messages and the configuration's watch
// apply the same one.

#include <optional>
#include <string_view>

namespace ks_base::config {

// Why `address` cannot be used for connecting, in words for the player ("use ws:// or wss://",
// "no path", ...), or nothing when it can. White space at both ends is ignored. An address is
// an optional "ws://" or "wss://", a host (a name, an IPv4 address or an IPv6 address in
// brackets) and an optional ":" with a port from 1 to 65535: the port is what follows the last
// ":" outside brackets, so "[::1]:38281" names port 38281 of ::1.
std::optional<std::string_view> unusable_address(std::string_view address);

// True when `address` can be used for connecting (`unusable_address` finds nothing against it).
bool normalise_url(std::string_view address);

}  // namespace ks_base::config
