#pragma once
// The client's own version text, as the features name the build (the session banner's first
// field, the tandem probe's "client:" line). The shell's window title names the release and the
// revision without the build time (`shared::overlay::client_version_text`).

#include <string>

namespace kestrune_tessary::runtime {

// "1.0.0 (<12-digit source revision> @ <UTC build time>Z)".
std::string client_version_text();

}  // namespace kestrune_tessary::runtime
