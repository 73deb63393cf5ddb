// Fog walls: the slot data's wall list read with its defaults, and walls spawned into the
// simulated game's world geometry while their region is locked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/progression/fogwall.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/geometry.hpp"
#include "ks_base/log.hpp"

namespace fogwall_test {

namespace fw = kestrune_tessary::fogwall;
namespace sim = platform::host::sim;
namespace json = boost::json;
using ::testing::ElementsAre;

// Packs the four numbers of a JSON block list one to a byte, the first in the top byte. [60, 42,
// 36, 0] becomes 0x3C2A2400, which is the 1009394688 the log lines below are matched against.
constexpr std::uint32_t kBlock = (60u << 24) | (42u << 16) | (36u << 8);  // m60_42_36_00
constexpr std::uint32_t kOtherBlock = (60u << 24) | (43u << 16) | (36u << 8);
// The walls in the tests below spell this number out in their JSON, so a change here must be made
// there too.
constexpr std::uint32_t kOpenFlag = 76201;

TEST(FogWallConfig, WallsReadWithTheirDefaults) {
    struct Case {
        const char* element;
        std::optional<std::uint32_t> block;
        bool placed;
        std::array<float, 3> scale;
    };
    // An integer blockId wins over the block list, and -1 wraps to 0xFFFFFFFF. The fractional 1.5
    // falls back to the list, where each entry keeps its low byte: 316 gives 60, the string gives
    // 0 and -1 gives 0xFF. A list of three gives no block, so that wall is unplaced although it
    // has a position. The last case lacks z, and its scaleY replaces the middle of the uniform
    // scale.
    const Case cases[] = {
        {R"({"openFlag": 1043, "block": [60, 42, 36, 0], "x": 1, "y": 2, "z": 3})", kBlock, true, {1, 1, 1}},
        {R"({"openFlag": 1043, "blockId": 7, "block": [60, 42, 36, 0], "x": 1, "y": 2, "z": 3})", 7u, true, {1, 1, 1}},
        {R"({"openFlag": 1043, "blockId": -1, "x": 1, "y": 2, "z": 3})", 0xFFFFFFFFu, true, {1, 1, 1}},
        {R"({"openFlag": 1043, "blockId": 1.5, "block": [316, "x", 36, -1], "x": 1, "y": 2, "z": 3})",
         (60u << 24) | (0u << 16) | (36u << 8) | 0xFFu, true, {1, 1, 1}},
        {R"({"openFlag": 1043, "block": [60, 42, 36], "x": 1, "y": 2, "z": 3})", std::nullopt, false, {1, 1, 1}},
        {R"({"openFlag": 1043, "blockId": 5, "x": 1, "y": 2, "scale": 2, "scaleY": 0.5})", 5u, false, {2, 0.5, 2}},
    };
    for (const auto& c : cases) {
        const auto wall = fw::read_wall(json::parse(c.element));
        ASSERT_TRUE(wall) << c.element;
        EXPECT_EQ(wall->block, c.block) << c.element;
        EXPECT_EQ(wall->placed(), c.placed) << c.element;
        EXPECT_EQ(wall->scale, c.scale) << c.element;
        EXPECT_EQ(wall->asset, "AEG099_052");
        EXPECT_EQ(wall->label, "fogwall");
        EXPECT_EQ(wall->rotation, (std::array<float, 3>{0, 0, 0}));
        EXPECT_EQ(wall->open_flag, 1043u);
    }
    // A wall needs an openFlag that is a non-negative JSON integer. Without one the element is
    // dropped instead of getting a default; even 1.0 fails, because it is parsed as a double.
    for (const char* skipped : {R"({"block": [1, 2, 3, 4]})", R"({"openFlag": -1})", R"({"openFlag": "1"})",
                                R"({"openFlag": 1.0})", R"([1043])", "null"}) {
        EXPECT_FALSE(fw::read_wall(json::parse(skipped))) << skipped;
    }
}

// The debug switch must be the JSON value true: the number 1 in the third slot leaves it off.
TEST(FogWallConfig, JunkFogWallsGiveNoWallsAndACountLine) {
    ks_base::log::Capture log;
    for (const char* slot : {R"({})", R"({"fogWalls": {"openFlag": 1}})", R"({"fogWalls": "x", "fogWallDebug": 1})",
                             R"([])"}) {
        const auto config = fw::configure(json::parse(slot));
        EXPECT_TRUE(config.walls.empty()) << slot;
        EXPECT_FALSE(config.debug_capture) << slot;
    }
    // Of the four elements the bare 7 is dropped. The second has neither block nor position and
    // the last lacks z, so both are kept but wait for a transform, which gives three walls with
    // one placed.
    const auto config = fw::configure(json::parse(
        R"({"fogWalls": [{"openFlag": 1, "blockId": 1, "x": 0, "y": 0, "z": 0, "label": "a", "asset": "AEG1"},
                         {"openFlag": 2}, 7, {"openFlag": 3, "blockId": 1, "x": 0, "y": 0}], "fogWallDebug": true})"));
    EXPECT_EQ(config.walls.size(), 3u);
    EXPECT_TRUE(config.debug_capture);
    EXPECT_EQ(config.last_captured_block, 0x80000000u);
    EXPECT_TRUE(log.contains("fogwall: 3 wall(s) configured (1 placed, 2 awaiting transform), debug_capture=true"));
    // One count line for each junk slot in the loop above; the capture was opened before it and so
    // holds all four.
    EXPECT_EQ(log.count("fogwall: 0 wall(s) configured (0 placed, 0 awaiting transform), debug_capture=false"), 4u);
}

// The two simulations are optionals because they are built on the world, which is ready for them
// once HookSim::SetUp has run. The log capture starts with the fixture object, so it also holds
// what configure writes.
class FogWalls : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        chars.emplace(world);
        geom.emplace(world);
    }
    fw::FogWallConfig config(const char* walls, bool debug = false) {
        // The walls text is pasted in as raw JSON, the doubled braces are fmt's escape for single
        // ones, and the bool prints as a JSON true or false.
        auto c = fw::configure(json::parse(fmt::format(R"({{"fogWalls": {}, "fogWallDebug": {}}})", walls, debug)));
        return c;
    }
    std::optional<sim::SimCharacters> chars;
    std::optional<sim::SimGeometry> geom;
    ks_base::log::Capture log;
};

TEST_F(FogWalls, DrawnOnBlockLoadWithTheTransformAgainAfterAReloadNotOnceOpen) {
    auto c = config(R"([{"openFlag": 76201, "block": [60, 42, 36, 0], "x": 1.5, "y": -2, "z": 3, "rotY": 90,
                         "scale": 2, "scaleY": 0.5, "label": "gate", "asset": "AEG099_053"}])");
    fw::tick(c);
    EXPECT_TRUE(geom->spawns().empty()) << "the block is not loaded";

    geom->place_player(kBlock);
    fw::tick(c);
    // A second tick in the same block must not draw the wall again.
    fw::tick(c);
    ASSERT_EQ(geom->spawns().size(), 1u);
    const auto& s = geom->spawns()[0];
    EXPECT_EQ(s.block, kBlock);
    EXPECT_EQ(s.asset, "AEG099_053");
    // The ten floats are the position followed by a 0, then the rotation with rotY in the middle,
    // then the scale with scaleY in the middle.
    EXPECT_EQ(s.transform, (std::array<float, 10>{1.5f, -2, 3, 0, 0, 90, 0, 2, 0.5f, 2}));
    EXPECT_EQ(sim::SimGeometry::state_byte(s.instance), 0);
    EXPECT_TRUE(log.contains("fogwall: drew 'gate' (AEG099_053 @ block 1009394688) \u2014 region locked (flag 76201 off)"));

    // Away and back while locked: drawn again; the geometry manager gone counts as unloaded.
    geom->place_player(kOtherBlock);
    // This tick is the frame in which the wall's block is seen to be gone; the return after it
    // then counts as a new load.
    fw::tick(c);
    geom->place_player(kBlock);
    fw::tick(c);
    EXPECT_EQ(geom->spawns().size(), 2u);
    geom->unregister();
    fw::tick(c);
    geom->register_again();
    fw::tick(c);
    EXPECT_EQ(geom->spawns().size(), 3u);

    // Opened while standing there: nothing is removed or drawn, not even after a reload.
    flags->set(kOpenFlag, true);
    // From here on the count must stay at three, both in the block already loaded and after
    // leaving it and coming back.
    fw::tick(c);
    geom->place_player(kOtherBlock);
    fw::tick(c);
    geom->place_player(kBlock);
    fw::tick(c);
    EXPECT_EQ(geom->spawns().size(), 3u);
}

TEST_F(FogWalls, ANoneSpawnWarnsOnceABlockLoad) {
    auto c = config(R"([{"openFlag": 76201, "block": [60, 42, 36, 0], "x": 1, "y": 2, "z": 3},
                        {"openFlag": 76202, "block": [60, 42, 36, 0], "x": 1, "y": 2}])");
    geom->spawn_returns_none(true);
    geom->place_player(kBlock);
    // The refused spawn counts as this load's attempt, so the two later ticks neither retry nor
    // warn again.
    for (int i = 0; i < 3; ++i) fw::tick(c);
    EXPECT_EQ(log.count("fogwall: spawn_geometry returned None for 'fogwall' (AEG099_052 @ block 1009394688) \u2014 "
                        "asset/transform?"),
              1u);
    geom->place_player(kOtherBlock);
    fw::tick(c);
    geom->place_player(kBlock);
    fw::tick(c);
    EXPECT_EQ(log.count("spawn_geometry returned None"), 2u);
    // The simulation lists refused spawns too: one for each of the two loads, both from the first
    // wall.
    EXPECT_EQ(geom->spawns().size(), 2u) << "the wall awaiting a transform is never tried";
}

TEST_F(FogWalls, CaptureLogsEachBlockChangeAndNothingOutsideTheWorld) {
    auto c = config("[]", true);
    // The x value has three decimals so that the two-decimal rounding in the log line, 10.13, is
    // checked.
    chars->set_position(world.main_player(), {10.126f, -3.5f, 0});
    geom->place_player(kBlock);
    fw::tick(c);
    fw::tick(c);
    geom->place_player(kOtherBlock);
    fw::tick(c);
    EXPECT_THAT(log.messages(ks_base::log::Level::Info),
                ::testing::IsSupersetOf({"fogwall/capture: block=1009394688 (0x3C2A2400) pos=(10.13, -3.50, 0.00)",
                                         "fogwall/capture: block=1009460224 (0x3C2B2400) pos=(10.13, -3.50, 0.00)"}));
    // Three ticks give two lines, since the second one found the block unchanged.
    EXPECT_EQ(log.count("fogwall/capture"), 2u);
    world.leave_world();
    // The block differs from the last one captured, so a line would be due here if a player were
    // in the world.
    geom->place_player(kBlock);
    fw::tick(c);
    EXPECT_EQ(log.count("fogwall/capture"), 2u);
}

}  // namespace fogwall_test
