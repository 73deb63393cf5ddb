#include "ks_logic/core/release.hpp"

// Set by the build from the project's version and checkout; a build without them is a build
// mistake, not a release of its own.
#ifndef KS_RELEASE_VERSION
#error "KS_RELEASE_VERSION is set by the build from the project's version"
#endif
#ifndef KS_RELEASE_REVISION
#error "KS_RELEASE_REVISION is set by the build from the checkout's commit"
#endif

namespace ks_logic::release {

std::string_view version() { return KS_RELEASE_VERSION; }

std::string_view revision() { return KS_RELEASE_REVISION; }

}  // namespace ks_logic::release
