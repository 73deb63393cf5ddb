// Grants held back at the permanent safety cap of a special good, end to end: the whole client in
// the simulated host against the test server fixture over loopback. The suppressions of one stay
// in the world are summed up in a single warning at the next world edge, and nothing is repeated
// at the edge after it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrune_tessary/host/inventory_ptr.hpp"
#include "received_road.hpp"
#include "ks_base/log.hpp"

namespace pot_cap_road_test {

using received_road::Road;

constexpr std::uint32_t kFlaskGoods = 0x4000251C;  // what the seed maps item 7005 to; its cap is 19
constexpr std::string_view kTallyHead = "pot-cap tally (world edge):";
constexpr std::string_view kEdgeLine = "inventory-ptr: retired at world edge (epoch ";
constexpr std::string_view kExitLine = "inventory-ptr: retired at world exit";

class PotCapRoad : public ::testing::Test {
protected:
    // The reconciler stays out of this road: the core's grant loop hands every item to the
    // item-grant primitive, which is where the cap is held.
    void SetUp() override { ::setenv("RECONCILE_APPLY", "none", 1); }
    void TearDown() override { ::unsetenv("RECONCILE_APPLY"); }

    std::vector<ks_base::log::Capture::Line> tally_lines() const {
        std::vector<ks_base::log::Capture::Line> out;
        for (auto& line : log.lines()) {
            if (line.message.starts_with(kTallyHead)) out.push_back(std::move(line));
        }
        return out;
    }

    // The epoch of the last world-edge retirement logged so far.
    std::optional<std::uint64_t> last_edge_epoch() const {
        std::optional<std::uint64_t> epoch;
        for (const auto& message : log.messages()) {
            if (message.starts_with(kEdgeLine)) epoch = std::stoull(message.substr(kEdgeLine.size()));
        }
        return epoch;
    }

    // The client's tick waits ten seconds after the player appears in the world; a world entry is
    // taken by the first tick after that.
    static constexpr int kEntryFrames = 900;

    // A load screen (a cutscene's load, a quit-out): the player is gone for a few frames and
    // stands in the world again; the core has taken both the exit and the entry.
    void pass_load_screen() {
        const std::size_t exits = log.count(kExitLine);
        const std::size_t entries = log.count(kEdgeLine);
        road.world().load_screen();
        ASSERT_FALSE(road.world().in_world());
        ASSERT_TRUE(road.frames_until([&] { return log.count(kExitLine) == exits + 1; }, 60));
        ASSERT_TRUE(road.frames_until([&] { return road.world().in_world(); }, 60));
        ASSERT_TRUE(road.frames_until([&] { return log.count(kEdgeLine) == entries + 1 && road.core().world.in_world; },
                                      kEntryFrames));
    }

    std::string tally_text(std::uint32_t caps, std::uint64_t epoch) const {
        return fmt::format("pot-cap tally (world edge): {0} item(s) suppressed at the permanent safety cap, across 1 "
                           "row(s): goods {1:#x} x{0} ({0} item(s)). Their TY delivery watermark advanced so later "
                           "items were not blocked (world#692) [epoch {2}]",
                           caps, kFlaskGoods, epoch);
    }

    Road road;
    ks_base::log::Capture log;
};

TEST_F(PotCapRoad, CappedGrantsOfOneStayAreTalliedOnceWhenThePlayerComesBackAndTheEdgeAfterIsQuiet) {
    road.save.normal.push_back({kFlaskGoods, 18});  // one below the cap
    road.launch();
    road.send({7001});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.core().world.in_world; }));

    // The first flask fills the good up to its cap, the next two are held back; the shard behind
    // them is not blocked.
    road.send({7005, 7005, 7005, 7002});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(60);
    EXPECT_EQ(road.held(7005), 19u);
    EXPECT_EQ(road.held(7002), 1u);
    EXPECT_EQ(road.saved_cursor(), 5);
    // The first suppression on the row is told at once, the second only counted.
    EXPECT_EQ(log.count(fmt::format("pot-cap: goods {:#x} grant of 1 SUPPRESSED (held 19, cap 19)", kFlaskGoods)), 1u);
    EXPECT_TRUE(tally_lines().empty()) << "the tally speaks only at a world edge";

    // Out of the world and back: the entry retires the inventory pointer and tells the stay's
    // suppressions with the epoch it retired to.
    pass_load_screen();
    const auto epoch = last_edge_epoch();
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, kestrune_tessary::detour::inventory_ptr_state().current_epoch);
    auto lines = tally_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ks_base::log::Level::Warn);
    EXPECT_EQ(lines[0].message, tally_text(2, *epoch));

    // The next edge, through the title menu this time: nothing was held back meanwhile, nothing
    // is told.
    const std::size_t entries = log.count(kEdgeLine);
    road.switch_slot(received_road::kSaveSlot);
    ASSERT_TRUE(road.frames_until([&] { return log.count(kEdgeLine) == entries + 1 && road.core().world.in_world; },
                                  kEntryFrames));
    road.frames(60);
    EXPECT_EQ(tally_lines().size(), 1u);

    // The report emptied the tally: a grant held back after it is all the edge after tells.
    road.send({7005});
    ASSERT_TRUE(road.frames_until([&] { return road.delivered(); }));
    road.frames(30);
    EXPECT_EQ(road.held(7005), 19u);
    pass_load_screen();
    lines = tally_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, tally_text(1, *last_edge_epoch()));
}

// Items waiting when the client connects are granted by its first tick, which also takes the
// player's entry into the world: what that catch-up held back is told at this entry, once.
TEST_F(PotCapRoad, ACatchUpAtConnectIsToldAtTheFirstEntryOnce) {
    road.save.normal.push_back({kFlaskGoods, 19});  // at the cap
    road.send({7005, 7005, 7005});
    road.launch();
    ASSERT_TRUE(road.frames_until([&] { return road.delivered() && road.core().world.in_world; }));
    road.frames(60);
    EXPECT_EQ(road.held(7005), 19u);
    const auto lines = tally_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, tally_text(3, 1));
    EXPECT_EQ(log.count(kEdgeLine), 1u);
}

}  // namespace pot_cap_road_test
