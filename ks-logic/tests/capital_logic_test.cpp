// The capital's slot-data keys, the write plan for a desired burn state, and the burn state a
// warp's destination asks for.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ks_logic/progression/capital.hpp"

namespace capital_logic_test {

namespace cap = ks_logic::capital;

// The release rows mix good and bad entries: the short row, the string and the row with -1 are
// dropped, while the four-value row keeps its first three, 200, 9 and 10.
constexpr const char* kFull = R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001,
    "capitalAshenPlayRegions": [11050, 11051], "capitalRoyalPlayRegions": [11000],
    "capitalWorldBurnFlag": 300, "capitalPreBurnFlag": 301,
    "capitalReleaseRows": [[100, 5, 6], [1, 2], "x", [7, -1, 8], [200, 9, 10, 11]]})";

// Malformed JSON makes boost::json::parse throw, so the texts here must be valid JSON; an unusable
// configuration comes back as an empty optional instead.
std::optional<cap::CapitalConfig> parse(const std::string& text) { return cap::parse_capital_config(boost::json::parse(text)); }

TEST(CapitalLogic, Parsing) {
    const auto full = parse(kFull);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->burn_flag, 11000u);
    EXPECT_EQ(full->burn_done_flag, 11001u);
    EXPECT_EQ(full->ashen_play_regions, (std::vector<std::uint32_t>{11050, 11051}));
    EXPECT_EQ(full->world_burn_flag, std::optional<std::uint32_t>{300});
    EXPECT_EQ(full->pre_burn_flag, std::optional<std::uint32_t>{301});
    EXPECT_EQ(full->release_rows, (std::vector<cap::CapitalReleaseRow>{{100, 5, 6}, {200, 9, 10}}));

    // Each breaks a required key: no configuration at all.
    const char* broken[] = {
        R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [11050, 1.5], "capitalRoyalPlayRegions": [11000]})",
        R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": ["11050"], "capitalRoyalPlayRegions": [11000]})",
        R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [11050], "capitalRoyalPlayRegions": [18446744073709551615]})",
        R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [], "capitalRoyalPlayRegions": [11000]})",
        R"({"capitalBurnFlag": 0, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [11050], "capitalRoyalPlayRegions": [11000]})",
        R"({"capitalBurnFlag": -4, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [11050], "capitalRoyalPlayRegions": [11000]})",
        R"({"capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [11050], "capitalRoyalPlayRegions": [11000]})",
        R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": {}, "capitalRoyalPlayRegions": [11000]})",
        R"([1, 2])",
    };
    // One bad element spoils a whole region list, unlike the release rows, where only the bad row
    // is lost. The value 18446744073709551615 is valid JSON but does not fit a signed 64-bit
    // integer.
    for (const char* text : broken) EXPECT_FALSE(parse(text)) << text;

    // Optional flags of 0 or another kind are not configured; a negative region id is kept as its low bits.
    const auto lean = parse(R"({"capitalBurnFlag": 11000, "capitalBurnDoneFlag": 11001, "capitalAshenPlayRegions": [-1],
        "capitalRoyalPlayRegions": [11000], "capitalWorldBurnFlag": 0, "capitalPreBurnFlag": "301", "capitalReleaseRows": 3})");
    ASSERT_TRUE(lean);
    EXPECT_EQ(lean->world_burn_flag, std::nullopt);
    EXPECT_EQ(lean->pre_burn_flag, std::nullopt);
    EXPECT_TRUE(lean->release_rows.empty());
    // The low 32 bits of -1 are all set, hence 0xFFFFFFFF. A burn flag gets no such treatment: -4
    // is rejected above.
    EXPECT_EQ(lean->ashen_play_regions, (std::vector<std::uint32_t>{0xFFFFFFFFu}));
}

// States are coded 0 for off, 1 for on and 2 for unknown; as a desired state, 2 asks for nothing,
// and in a planned write it means leave the flag alone. A flag is written only when its reading is
// known and differs from the goal. For {1, 1, 0, 2}, burn is already on, world-burn goes from 0 to
// 1, and the unread pre-burn is left, giving {2, 1, 2}.
TEST(CapitalLogic, PlanWrites) {
    struct Case {
        bool enabled;
        std::uint8_t desired, burn, world, pre;
        cap::CapitalWrites want;
    };
    const Case cases[] = {
        {false, 1, 0, 0, 1, {}},
        {true, 2, 0, 0, 1, {}},
        {true, 1, 0, 0, 1, {1, 1, 0}},  // the ashen warp: burn and world-burn on, pre-burn off
        {true, 1, 1, 0, 2, {2, 1, 2}},  // burn already on, world-burn lags behind
        {true, 1, 1, 1, 0, {}},
        {true, 0, 1, 1, 1, {0, 0, 2}},  // pre-burn is never written on
        {true, 0, 1, 2, 2, {0, 2, 2}},
        {true, 0, 0, 2, 1, {}},
    };
    for (const auto& c : cases) {
        // The casts make the states print as digits, since a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(::testing::Message() << int(c.desired) << int(c.burn) << int(c.world) << int(c.pre));
        EXPECT_EQ(cap::plan_writes(c.enabled, c.desired, c.burn, c.world, c.pre), c.want);
    }
    EXPECT_EQ(cap::debug_text(cap::CapitalWrites{1, 2, 0}),
              "CapitalWrites { burn: Some(true), world_burn: None, pre_burn: Some(false) }");
    // Burn is a plain bool in the state and prints bare, while the two flags that may be missing
    // from the configuration print as Some or None.
    EXPECT_EQ(cap::debug_text(cap::CapitalState{true, false, std::nullopt}),
              "CapitalState { burn: true, world_burn: Some(false), pre_burn: None }");
}

TEST(CapitalLogic, RegionsAndWarpTargets) {
    const auto config = *parse(kFull);
    // Dividing 1105000 by 100 gives 11050, which is listed as ashen; 11051 is already in the short
    // form and matches directly.
    EXPECT_TRUE(cap::in_ashen_region(config, 1105000));  // folded to 11050
    EXPECT_TRUE(cap::in_ashen_region(config, 11051));
    EXPECT_FALSE(cap::in_ashen_region(config, 1100000));

    // The answer uses the same coding as the desired state of plan_writes: 1 for ashen, 0 for not
    // ashen, 2 for no wish. A target of 0 or a false last argument gives 2, so no flags would be
    // written.
    EXPECT_EQ(cap::warp_target_state(config, 11051950, true), 1);
    EXPECT_EQ(cap::warp_target_state(config, 11001950, true), 0);
    EXPECT_EQ(cap::warp_target_state(config, 11051950, false), 2);
    EXPECT_EQ(cap::warp_target_state(config, 0, true), 2);
    // Any other non-zero target gives 0, even one that matches no listed region, so leaving for
    // elsewhere asks for the unburnt capital.
    EXPECT_EQ(cap::warp_target_state(config, 9999999, true), 0);
    EXPECT_EQ(cap::warp_target_state(config, 100000000, true), 0);
}

}  // namespace capital_logic_test
