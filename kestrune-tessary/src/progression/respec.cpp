#include "kestrune_tessary/progression/respec.hpp"

namespace kestrune_tessary::respec {

// No respec can be requested yet: there is nothing to advance.
void run() {}

}  // namespace kestrune_tessary::respec
