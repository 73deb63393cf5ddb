#pragma once
// The check of a server address from the connection configuration, in the base so that the
// protocol client's connect and the configuration's users apply the same one.

#include <string_view>

namespace shared::config {

// True when `address` can be used for connecting: not blank, and after any "scheme://" either
// no colon or a first colon followed by one or more ASCII digits only (so a path behind the port
// and a bracketed IPv6 address are refused).
bool normalise_url(std::string_view address);

}  // namespace shared::config
