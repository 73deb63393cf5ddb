/*
 * Checks the text of a numbered watch read: the flag adds the RESTORE prefix, and the largest
 * 32-bit and 64-bit values print in full as unsigned numbers.
 */
#include "ks_logic/integrations/downstate_probe.hpp"

#include <gtest/gtest.h>

namespace downstate_probe_test {

namespace dp = ks_logic::downstate_probe;

TEST(WatchText, ReadsOfBothPhases) {
    EXPECT_EQ(dp::watch_text(1, false, 1003), "WATCH read 1 (+1003ms)");
    EXPECT_EQ(dp::watch_text(3, true, 0), "RESTORE WATCH read 3 (+0ms)");
    EXPECT_EQ(dp::watch_text(4294967295u, true, 18446744073709551615ull),
              "RESTORE WATCH read 4294967295 (+18446744073709551615ms)");
}

}  // namespace downstate_probe_test
