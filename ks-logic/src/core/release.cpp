#include "ks_logic/core/release.hpp"

// Set by the build from the project's version; a build without it is a build mistake, not a
// release of its own.
#ifndef KS_RELEASE_VERSION
#error "KS_RELEASE_VERSION is set by the build from the project's version"
#endif

namespace ks_logic::release {

std::string_view version() { return KS_RELEASE_VERSION; }

}  // namespace ks_logic::release
