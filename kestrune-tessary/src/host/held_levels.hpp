#pragma once
// For test support: forgets the cached scan of held weapon levels.

namespace kestrune_tessary::param_guard::test_support {
void reset_held_levels();
}
