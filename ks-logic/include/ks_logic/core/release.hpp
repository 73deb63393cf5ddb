#pragma once
// The release number of this build and the revision it was built from. The window title, the
// session banner, the update check and the probes all read them here, so they can never name two
// different releases or revisions; the build fills them in from the project's version and the
// checkout's commit.

#include <string_view>

namespace ks_logic::release {

std::string_view version();

// Twelve lower-case hexadecimal digits of the commit ("000000000000" for a source that was not a
// checkout).
std::string_view revision();

}  // namespace ks_logic::release
