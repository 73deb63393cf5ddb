// The expansion blessing on the simulated game: the clone row over the host's active rung, its
// SpEffect on the player, the host's blessing byte, the cap, the floors and the toasts.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/core/delivery_phases.hpp"
#include "kestrune_tessary/delivery/flask.hpp"
#include "kestrune_tessary/gameplay/lothe_blessing.hpp"
#include "kestrune_tessary/gameplay/upgrades.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "session_support.hpp"
#include "ks_base/log.hpp"

namespace lothe_blessing_test {

namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
namespace lb = kestrune_tessary::lothe_blessing;
namespace upgrades = kestrune_tessary::upgrades;

constexpr std::int32_t kBase = 20010000;
constexpr std::uint32_t kRowSize = 0x2C0;

float rung_attack(std::int32_t n) { return 1.0f + 0.05f * static_cast<float>(n); }

class LotheBlessing : public ::testing::Test {
protected:
    LotheBlessing() : host([] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()), world(host) {}

    void SetUp() override {
        lb::reset_for_test();
        host.install();
        world.load_character();
        chars.emplace(world);
        chars->set_blessing_ladder(kBase);
        params.emplace(host);
        std::vector<sim::ParamRow> rows;
        for (std::int32_t n = 0; n <= 20; ++n) {
            rows.push_back(sim::RowBytes(kRowSize).put(672, rung_attack(n)).row(static_cast<std::uint32_t>(kBase + n)));
        }
        rows.push_back(sim::RowBytes(kRowSize).put(8, 30.0f).row(lb::kCloneRow));
        params->load(sim::holder::SpEffectParam, sim::ParamTable{"SP_EFFECT_PARAM_ST", kRowSize, {}, rows});
        params->load(sim::holder::GameSystemCommonParam,
                     sim::ParamTable{"GAME_SYSTEM_COMMON_PARAM_ST", 0x400, {}, {sim::RowBytes(0x400).put(860, kBase).row(0)}});
    }
    void TearDown() override {
        lb::reset_for_test();
        upgrades::set_global_blessing_level(0);
    }
    // One second of the game, then the blessing's tick.
    std::optional<std::string> second() {
        world.advance_frames(60);
        return lb::tick();
    }
    float clone(std::size_t offset) {
        return mem::read<float>(params->row(sim::holder::SpEffectParam, lb::kCloneRow) + offset);
    }
    bool player_carries(std::uint32_t id) {
        std::uint32_t found = 0;
        const auto holder = mem::read_pointer(world.main_player() + 0x178);
        for (auto node = mem::read_pointer(holder + 0x08); node != 0; node = mem::read_pointer(node)) {
            if (mem::read<std::uint32_t>(node + 0x08) == id) ++found;
        }
        return found == 1;
    }

    sim::SimHost host;
    sim::SimWorld world;
    std::optional<sim::SimCharacters> chars;
    std::optional<sim::ParamRepository> params;
    ks_base::log::Capture log;
};

TEST_F(LotheBlessing, FragmentsTopUpOverTheHostRungUntilItCatchesUp) {
    upgrades::set_global_blessing_level(1);
    lb::configure(0);
    lb::tick(7u);
    EXPECT_EQ(second(), "Lothewood Blessing +4");
    EXPECT_FLOAT_EQ(clone(652), rung_attack(4) / rung_attack(0));
    EXPECT_FLOAT_EQ(clone(688), rung_attack(4) / rung_attack(0));
    EXPECT_FLOAT_EQ(clone(28), 1.0f / (rung_attack(4) / rung_attack(0)));
    EXPECT_FLOAT_EQ(clone(464), 1.0f / (rung_attack(4) / rung_attack(0)));
    EXPECT_FLOAT_EQ(clone(8), -1.0f);
    EXPECT_TRUE(player_carries(lb::kCloneRow));
    EXPECT_EQ(world.blessing_level(), 4);
    EXPECT_TRUE(log.contains("lothe_blessing: ladder base = 20010000 (GameSystemCommonParam[0].baseLotheBlessingSpEffectId), "
                             "clone row = 20012081"));
    EXPECT_TRUE(log.contains("lothe_blessing: row 20012081 <- level 4 over active 0 (attack x1.2000, cut x0.8333)"));
    EXPECT_TRUE(log.contains("lothe_blessing: applied clone row 20012081 (level 4)"));
    EXPECT_TRUE(log.contains("global_lothe_blessing: frags=7 -> blessing level 4 (PlayerGameData.lothewood_blessing, was 0)"));
    // The host's own rung follows its byte: the clone row goes neutral, without a toast.
    EXPECT_EQ(second(), std::nullopt);
    EXPECT_TRUE(player_carries(static_cast<std::uint32_t>(kBase + 4)));
    EXPECT_FLOAT_EQ(clone(652), 1.0f);
    EXPECT_FLOAT_EQ(clone(28), 1.0f);
    EXPECT_TRUE(log.contains("lothe_blessing: row 20012081 <- level 4 over active 4 (attack x1.0000, cut x1.0000)"));
    // Not more than once a second.
    EXPECT_EQ(lb::tick(), std::nullopt);
    // A world entry syncs again; the level is unchanged, so no toast.
    lb::reset_synced_pair();
    log.clear();
    EXPECT_EQ(second(), std::nullopt);
    EXPECT_TRUE(log.contains("lothe_blessing: row 20012081 <- level 4 over active 4"));
}

TEST_F(LotheBlessing, TheCapLimitsTheCloneNotTheHostByte) {
    upgrades::set_global_blessing_level(1);
    lb::configure(5);
    lb::tick(50u);
    EXPECT_EQ(second(), "Lothewood Blessing +5");
    EXPECT_EQ(world.blessing_level(), 20);
    EXPECT_TRUE(log.contains("lothe_blessing: row 20012081 <- level 5 over active 0"));
    for (std::int32_t cap : {0, 25}) {
        lb::reset_for_test();
        lb::configure(cap);
        lb::tick(50u);
        world.load_character();
        chars->set_player(1, 0, 6);
        EXPECT_EQ(second(), "Lothewood Blessing +20") << cap;
    }
}

TEST_F(LotheBlessing, NothingOwedNothingAppliedAndFloorsRaiseOnlyTheByte) {
    upgrades::set_global_blessing_level(1);
    lb::configure(0);
    lb::tick(0u);
    EXPECT_EQ(second(), std::nullopt);
    EXPECT_FALSE(player_carries(lb::kCloneRow));
    EXPECT_FLOAT_EQ(clone(8), 30.0f) << "a row never synced is not written";

    upgrades::set_global_blessing_level(3);
    // Keyed by folded ids, as the seed keys them: the player stands at raw 1002000 (10020).
    upgrades::configure_global_blessing({{10020, 10029, 9}, {10000, 10099, 2}, {5, 1, 7}});
    EXPECT_TRUE(log.contains("global_lothe_blessing: DLC blessing-floor buckets = 3"));
    EXPECT_EQ(second(), std::nullopt);
    EXPECT_EQ(world.blessing_level(), 9);
    EXPECT_FALSE(player_carries(lb::kCloneRow));
    EXPECT_FLOAT_EQ(clone(8), 30.0f);

    // Mode 2 owes 2 here, below the host's own rung 9: the byte never goes down, and a clone row
    // never synced is left alone.
    upgrades::set_global_blessing_level(2);
    lb::tick(3u);
    world.set_play_region(1003000);
    EXPECT_EQ(second(), std::nullopt);
    EXPECT_EQ(world.blessing_level(), 9);
    EXPECT_FALSE(player_carries(lb::kCloneRow));
    EXPECT_FALSE(log.contains("lothe_blessing: row 20012081 <-"));
}

TEST_F(LotheBlessing, AFloorThatFallsAfterASyncNeutralisesTheCloneAndSaysSo) {
    upgrades::set_global_blessing_level(2);
    lb::configure(0);
    upgrades::configure_global_blessing({{10020, 10020, 4}, {10030, 10030, 2}});
    EXPECT_EQ(second(), "Lothewood Blessing +4");
    EXPECT_FLOAT_EQ(clone(652), rung_attack(4) / rung_attack(0));
    world.set_play_region(1003000);
    EXPECT_EQ(second(), "Lothewood Blessing +2 (was +4)");
    // The host holds rung 4 by now: nothing is owed above it, so the top-up goes.
    EXPECT_FLOAT_EQ(clone(652), 1.0f);
    EXPECT_TRUE(log.contains("lothe_blessing: row 20012081 <- level 2 over active 4 (attack x1.0000, cut x1.0000)"));
    world.set_play_region(42);
    EXPECT_EQ(second(), "Lothewood Blessing removed (was +2)");
    EXPECT_EQ(world.blessing_level(), 4);
}

TEST_F(LotheBlessing, FloorsAreLookedUpByTheFoldedPlayRegion) {
    upgrades::set_global_blessing_level(3);  // region floors only
    lb::configure(0);
    upgrades::configure_global_blessing({{10020, 10020, 9}, {10000, 10000, 12}});
    // Raw 1002000 folds to 10020.
    world.move_to(1002000, 60, 42);
    second();
    EXPECT_EQ(world.blessing_level(), 9);
    // On map m10_00 raw 6101050 folds to the hub's 10000.
    world.move_to(6101050, 10, 0);
    second();
    EXPECT_EQ(world.blessing_level(), 12);
}

// Phase 39 runs the blessing first and the flask later: a blessing raised and a flask raised on the
// same tick are toasted in that order.
TEST_F(LotheBlessing, TheFeatureStepsRunTheBlessingBeforeTheFlask) {
    session_test::Harness h;
    auto core = h.core(h.config());
    ASSERT_TRUE(core);
    kestrune_tessary::flask::enable({{6, 0}, {8, 0}});
    world.set_flask_charges(4, 0);
    core->receive.received_tallies.flask_upgrades = 1;
    kestrune_tessary::core::flask_step(kestrune_tessary::core::tick_context(*core), core->receive, core->session_start);  // the first raise sets where the charges start
    ASSERT_TRUE(core->toasts.toasts.empty());

    upgrades::set_global_blessing_level(2);  // fragments or the region floor, toasted
    lb::configure(0);
    upgrades::configure_global_blessing({{10020, 10020, 4}});
    core->receive.received_tallies.flask_upgrades = 2;
    world.advance_frames(60);
    kestrune_tessary::core::TickFrame frame;
    const auto& phase = kestrune_tessary::core::phases()[38];
    ASSERT_EQ(phase.number, 39);
    phase.run(*core, frame);
    std::vector<std::string> shown;
    for (const auto& toast : core->toasts.toasts) shown.push_back(toast.text);
    EXPECT_EQ(shown, (std::vector<std::string>{"Lothewood Blessing +4", "Flask charges 6 -> 8"}));
    kestrune_tessary::flask::test_support::reset();
}

}  // namespace lothe_blessing_test
