#pragma once
// The release number of this build. The window title, the session banner, the update check and
// the probes all read it here, so they can never name two different releases; the build fills it
// in from the project's version.

#include <string_view>

namespace ks_logic::release {

std::string_view version();

}  // namespace ks_logic::release
