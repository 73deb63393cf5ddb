// The save marker and the bundle receipt on the simulated game's flag block 75: the band belongs
// to the loaded save, so each save slot carries its own; a manager that is gone refuses, a block
// that is not loaded accepts writes that never land.

#include <gtest/gtest.h>

#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "ks_logic/delivery/bundle_receipt.hpp"
#include "platform/host/sim/event_flags.hpp"
#include "platform/host/sim/game_man.hpp"
#include "platform/host/sim/saves.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"

namespace reconcile_band_sim_test {

namespace rio = kestrune_tessary::reconcile_io;
namespace sim = platform::host::sim;
namespace si = ks_logic::save_identity;
namespace rc = ks_logic::reconcile;

// Each marker and receipt call in these tests gets this same base. The first test also reads the
// base flag straight from the simulated manager, so a marker that only this library could see
// would fail there.
constexpr std::uint32_t B = si::kBandBase;

class BandSim : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so host exists by the time flags takes it
    // here. The block list is a parameter so that a derived fixture can leave block 75 out.
    explicit BandSim(std::vector<sim::FlagBlock> blocks = {{75}}) : flags(host, std::move(blocks)) {}
    void SetUp() override {
        // The reset comes before install, so the new host does not meet state from an earlier
        // test. TearDown runs while the members still exist, so the second reset happens before
        // the host is destroyed.
        kestrune_tessary::detour::test_support::reset_process_state();
        host.install();
    }
    void TearDown() override { kestrune_tessary::detour::test_support::reset_process_state(); }

    sim::SimHost host;
    sim::SimWorld world{host};
    sim::SimGameMan game_man{host};
    sim::EventFlagMan flags;
    // saves refers to world, game_man and flags, so it must stay declared after them: it is then
    // built last and destroyed first.
    sim::SimSaves saves{world, game_man, &flags};
};

TEST_F(BandSim, MarkerAndReceiptTravelWithTheirSave) {
    const auto live = rio::live_flags();
    const std::uint32_t identity = si::session_identity("S1", "Tarn");
    saves.enter(0);
    EXPECT_EQ(si::read_save_marker(live, B), std::nullopt);
    ASSERT_TRUE(si::write_save_marker(live, B, identity, 12));
    ASSERT_TRUE(rc::begin_bundle_receipt(live, B, 12));
    ASSERT_TRUE(rc::bump_bundle_receipt(live, B, 12, 0));
    EXPECT_TRUE(flags.get(B)) << "the host sees the marker";
    saves.leave();

    saves.enter(1);  // another character: its save has no marker
    EXPECT_EQ(si::read_save_marker(live, B), std::nullopt);
    EXPECT_EQ(rc::read_bundle_receipt(live, B, 12), std::nullopt);
    // Slot 1 gets another identity and watermark 3. If the two slots shared one band, the read
    // after going back to slot 0 would show these values and not {identity, 12}.
    ASSERT_TRUE(si::write_save_marker(live, B, si::session_identity("S2", "Ash"), 3));
    saves.leave();

    saves.enter(0);
    EXPECT_EQ(si::read_save_marker(live, B), (std::optional<si::SaveMarker>{{identity, 12}}));
    EXPECT_EQ(rc::read_bundle_receipt(live, B, 12), std::optional<std::uint8_t>{1});
    ASSERT_TRUE(si::write_save_marker(live, B, identity, 13));
    // The marker now says 13 while the receipt is still asked for under 12. Its count of 1 comes
    // from the single bump above.
    EXPECT_EQ(si::read_save_marker(live, B)->watermark, 13);
    EXPECT_EQ(rc::read_bundle_receipt(live, B, 12), std::optional<std::uint8_t>{1})
        << "moving the watermark keeps the receipt";
}

TEST_F(BandSim, AManagerThatIsGoneRefusesAndNothingIsHalfWritten) {
    const auto live = rio::live_flags();
    saves.enter(0);
    ASSERT_TRUE(si::write_save_marker(live, B, 5, 0));
    ASSERT_TRUE(rc::begin_bundle_receipt(live, B, 0));

    // Both calls must return false here. The reads after register_again still give {5, 0} and
    // count 0, which shows that the refused calls changed nothing, and the write of watermark 1
    // then succeeds, so a refusal does not outlast the missing manager.
    flags.unregister();
    EXPECT_FALSE(si::write_save_marker(live, B, 5, 1));
    EXPECT_FALSE(rc::bump_bundle_receipt(live, B, 0, 0));
    flags.register_again();
    EXPECT_EQ(si::read_save_marker(live, B), (std::optional<si::SaveMarker>{{5, 0}}));
    EXPECT_EQ(rc::read_bundle_receipt(live, B, 0), std::optional<std::uint8_t>{0});
    EXPECT_TRUE(si::write_save_marker(live, B, 5, 1));
    EXPECT_EQ(si::read_save_marker(live, B)->watermark, 1);
}

class BandSimWithoutBlock : public BandSim {
protected:
    // The manager is present but holds only block 60, so the band's flags have nowhere to be
    // stored.
    BandSimWithoutBlock() : BandSim({{60}}) {}
};

TEST_F(BandSimWithoutBlock, WritesAreAcceptedButNothingLands) {
    const auto live = rio::live_flags();
    saves.enter(0);
    EXPECT_TRUE(si::write_save_marker(live, B, 5, 0)) << "accepted by the host";
    // A true result from write_save_marker is no proof that the marker is there; only reading it
    // back tells.
    EXPECT_EQ(si::read_save_marker(live, B), std::nullopt) << "but absent: the next tick writes again";
    EXPECT_FALSE(rc::begin_bundle_receipt(live, B, 0)) << "no marker, no receipt";

    flags.add_block(75);  // the game loads the block
    EXPECT_TRUE(si::write_save_marker(live, B, 5, 0));
    EXPECT_EQ(si::read_save_marker(live, B), (std::optional<si::SaveMarker>{{5, 0}}));
    EXPECT_TRUE(rc::begin_bundle_receipt(live, B, 0));
}

}  // namespace reconcile_band_sim_test
