// The parameter pass summary and the talk-command first-sighting set.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ks_logic/checks/esd_probe.hpp"
#include "ks_logic/host/param_guard.hpp"

namespace shop_logic_test {

namespace esd = ks_logic::esd_probe;

TEST(PassSummary, CountsOrTheNothingWalkedWarning) {
    // The three outcome counts add up to the walked count, 2 + 3 + 1 = 6, so the line accounts for
    // each row.
    EXPECT_EQ(ks_logic::param_guard::pass_summary("rows", 2, 3, 1, 6),
              "rows: 2 changed, 3 already correct, 1 absent, of 6 row(s) walked");
    // With zero rows walked the counts say nothing, so the warning text replaces them.
    EXPECT_EQ(ks_logic::param_guard::pass_summary("rows", {0, 0, 0, 0}),
              "rows: NOTHING WALKED -- the param table was not populated, so this pass did not run and must not be "
              "latched as done");
}

TEST(FirstSighting, OtherPairsAreLoggedOnceAndShopCommandsAlways) {
    auto set = esd::new_seen_set();
    EXPECT_EQ(esd::first_sighting(set, 1000, 5), 1);
    EXPECT_EQ(esd::first_sighting(set, 1000, 5), 2);
    // The pair is the key: talk 1001 is new although command 5 was already seen with talk 1000.
    EXPECT_EQ(esd::first_sighting(set, 1001, 5), 1);
    // Command 22 gives 0 on both calls, so a repeat does not turn into a 2.
    EXPECT_EQ(esd::first_sighting(set, 1000, 22), 0);
    EXPECT_EQ(esd::first_sighting(set, 1000, 22), 0);
    EXPECT_EQ(esd::first_sighting(set, 1000, 46), 0);
    EXPECT_EQ(esd::first_sighting(set, 1000, -5), 1);
    EXPECT_EQ(set.overflow, 0u);
}

TEST(FirstSighting, AFullSetOnlyCountsNewPairsButStillLogsShopCommands) {
    auto set = esd::new_seen_set();
    for (std::uint32_t talk = 0; talk < esd::kSeenCapacity; ++talk) ASSERT_EQ(esd::first_sighting(set, talk, 7), 1);
    EXPECT_EQ(esd::first_sighting(set, 512, 7), 2);  // the 513th distinct pair
    EXPECT_EQ(esd::first_sighting(set, 513, 7), 2);
    EXPECT_EQ(esd::first_sighting(set, 0, 7), 2);  // seen before: not an overflow
    // Only talks 512 and 513 are counted; talk 0 was already stored, so three results of 2 leave a
    // count of 2.
    EXPECT_EQ(set.overflow, 2u);
    EXPECT_EQ(esd::first_sighting(set, 9999, 22), 0);
    EXPECT_EQ(set.pairs.size(), esd::kSeenCapacity);

    // At the top of its range the counter stays put; wrapping would report 0 overflows.
    set.overflow = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(esd::first_sighting(set, 600, 7), 2);
    EXPECT_EQ(set.overflow, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace shop_logic_test
