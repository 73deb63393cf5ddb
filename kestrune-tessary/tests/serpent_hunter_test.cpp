// The serpent-hunter fight aid on the simulated game: the wave effect tied to the boss's bar and
// the held weapon, the fight and row probes, and the boss sightings.

#include <gtest/gtest.h>

#include "kestrune_tessary/gameplay/serpent_hunter.hpp"
#include "kestrune_tessary/host/inventory.hpp"
#include "platform/host/sim/characters.hpp"
#include "platform/host/sim/params.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"

namespace serpent_hunter_test {

namespace sim = platform::host::sim;
namespace sh = kestrune_tessary::serpent_hunter;
namespace inventory = kestrune_tessary::inventory;

// These tests drive the serpent-hunter steps against a simulated game and judge them by return
// values, the player's active effects and exact log lines. A test sets the world up (boss fight
// word, items, hit points, characters), calls the steps through step() or one at a time, then
// counts what was logged. The code under test remembers what it has already reported, so that
// memory is reset around each test, and log counts inside one test are running totals.
class SerpentHunter : public ::testing::Test {
protected:
    SerpentHunter() : host([] {
        sim::SimHost::Options o;
        o.build = sim::HostBuild::Ww2620;
        return o;
    }()), world(host) {}

    // The simulated world must exist and hold a character before chars is built on it, which is
    // why chars and params are optionals filled here rather than in the constructor.
    void SetUp() override {
        sh::reset_for_test();
        host.install();
        world.load_character();
        chars.emplace(world);
        params.emplace(host);
    }
    void TearDown() override { sh::reset_for_test(); }
    // Builds a one-row table holding the base weapon. The loop writes 10, 11, 12 at byte offsets
    // 68, 72, 76 and -1 at 80, 84, 88, the two triples that the row probe prints.
    void load_weapon_table() {
        auto row = sim::RowBytes(0x200);
        for (std::size_t i = 0; i < 3; ++i) row.put(68 + 4 * i, std::int32_t(10 + i)).put(80 + 4 * i, std::int32_t(-1));
        params->load(sim::holder::EquipParamWeapon,
                     sim::ParamTable{"EQUIP_PARAM_WEAPON_ST", 0x200, {}, {row.row(sh::kWeaponBase)}});
    }
    // One tick of the steps, as the core runs them.
    void step() {
        // The bar is read once so that the probe and the tick act on the same answer. The probe
        // runs before the tick, so it reports the effects as they were before this step could
        // change them.
        const auto bar = sh::bar_state();
        sh::probe_fight(bar);
        sh::probe_rows();
        sh::tick(bar);
    }
    // Demands exactly one copy, so a second application makes the EXPECT_TRUE checks fail just as
    // a missing effect does.
    bool wave() {
        const auto ids = chars->speffects(world.main_player());
        return std::count(ids.begin(), ids.end(), sh::kWaveSpEffect) == 1;
    }

    sim::SimHost host;
    sim::SimWorld world;
    std::optional<sim::SimCharacters> chars;
    std::optional<sim::ParamRepository> params;
    ks_base::log::Capture log;
};

TEST_F(SerpentHunter, BarStateAndHeldWeapon) {
    // The bar counts as up from 47100000 to 47109999, the values that give 4710 when divided by
    // 10000; 47110000 gives 4711 and reads as down.
    world.set_boss_fight_word(47100000);
    EXPECT_EQ(sh::bar_state(), 1);
    world.set_boss_fight_word(47109999);
    EXPECT_EQ(sh::bar_state(), 1);
    world.set_boss_fight_word(47110000);
    EXPECT_EQ(sh::bar_state(), 0);
    EXPECT_EQ(inventory::best_held_weapon(sh::kWeaponBase).holding, inventory::Holding::NotHeld);
    // The highest level is placed between two lower ones, so taking the first or the last match
    // would give the wrong id. The answer must be base + 7.
    world.place_item(sh::kWeaponBase + 3, 1);
    world.place_item(sh::kWeaponBase + 7, 1);
    world.place_item(sh::kWeaponBase + 5, 1);
    world.place_item(sh::kWeaponBase + 107, 1);  // another weapon
    const auto held = inventory::best_held_weapon(sh::kWeaponBase);
    EXPECT_EQ(held.holding, inventory::Holding::Held);
    EXPECT_EQ(held.full_id, sh::kWeaponBase + 7);
    // Outside the world both queries give a third answer, distinct from "down" and "not held", so
    // callers can tell missing data from a real no.
    world.leave_world();
    EXPECT_EQ(sh::bar_state(), 2);
    EXPECT_EQ(inventory::best_held_weapon(sh::kWeaponBase).holding, inventory::Holding::Unreadable);
}

TEST_F(SerpentHunter, WaveFollowsTheBarAndTheWeapon) {
    world.set_boss_fight_word(47100000);
    step();
    EXPECT_FALSE(wave()) << "the weapon is not held";
    world.place_item(sh::kWeaponBase + 2, 1);
    step();
    EXPECT_TRUE(wave());
    step();
    EXPECT_TRUE(wave()) << "not applied twice";
    EXPECT_EQ(log.count("serpent-hunter: wave SpEffect 1908 applied for the Dovrek fight"), 1u);
    // Three steps with the bar up give one report. It was made on the first step, before the
    // weapon was held, hence the empty effect list.
    EXPECT_EQ(log.count("serpent-hunter PROBE fight: Dovrek's healthbar is up; player speffects=[] "
                        "wave_speffect_1908_active=false"),
              1u);
    // Dead: nothing is taken off, even with the bar down.
    world.kill_player();
    // A word of 0 means the bar is down, yet the effect must survive this step because the player
    // is dead. Restoring hit points below lets the same bar state remove it.
    world.set_boss_fight_word(0);
    step();
    EXPECT_TRUE(wave());
    world.set_hp(500);
    step();
    EXPECT_FALSE(wave());
    EXPECT_EQ(log.count("serpent-hunter: Dovrek's bar is down -- wave SpEffect 1908 removed"), 1u);
    // The next bar-up reports again, with the effect it finds.
    world.set_boss_fight_word(47100001);
    // The bar going down re-armed the probe, so the first step brings the total to two and the
    // second adds nothing.
    step();
    step();
    EXPECT_EQ(log.count("serpent-hunter PROBE fight:"), 2u);
    EXPECT_EQ(log.count("serpent-hunter: wave SpEffect 1908 applied"), 1u) << "logged once per process";
    // GameDataMan unreadable: nothing changes.
    world.leave_world();
    EXPECT_EQ(sh::bar_state(), 2);
}

TEST_F(SerpentHunter, FightProbeWaitsForALivingPlayer) {
    world.set_boss_fight_word(47100000);
    world.kill_player();
    // A call made while the player is dead must not use up the report for this bar-up; it is still
    // owed once hit points return, and then comes once for two calls.
    sh::probe_fight(sh::bar_state());
    EXPECT_EQ(log.count("serpent-hunter PROBE fight:"), 0u);
    world.set_hp(500);
    sh::probe_fight(sh::bar_state());
    sh::probe_fight(sh::bar_state());
    EXPECT_EQ(log.count("serpent-hunter PROBE fight:"), 1u);
}

TEST_F(SerpentHunter, RowProbeOnceAndDeferredWhileUnloaded) {
    // With no table loaded the probe logs a deferral and stays pending, so the later call can
    // still print the row.
    sh::probe_rows();
    EXPECT_TRUE(log.contains("param-guard: serpent-hunter probe deferred: EquipParamWeapon holder 0 has no res-cap 0"));
    EXPECT_FALSE(log.contains("serpent-hunter PROBE row"));
    load_weapon_table();
    sh::probe_rows();
    sh::probe_rows();
    EXPECT_EQ(log.count("serpent-hunter PROBE row 17030000: resident=[-1, -1, -1] behavior=[10, 11, 12] (vanilla ships "
                        "-1 in the resident triple;"),
              1u);
}

TEST_F(SerpentHunter, SightingsWithDistancesAndLoadStatus) {
    EXPECT_EQ(sh::model_present(sh::kBossModel), 0);
    EXPECT_EQ(sh::log_sightings(sh::kBossModel, *sh::find_boss_instances(sh::kBossModel)),
              "serpent-hunter sightings: c4710 NONE -- no entry in any walked ChrSet carries a matching npc_param");
    chars->set_position(0, {1.0f, 2.0f, 3.0f});
    // From the player at (1, 2, 3) the offsets are 3, 4 and 12, so the distance is the root of 9 +
    // 16 + 144 = 169, which is 13.0m. The next character differs only by 0.5 on the last axis.
    chars->add(sim::ChrSetKind::WorldBlock, 4, {.npc_param_id = 47100000, .position = {4.0f, 6.0f, 15.0f}});
    chars->add(sim::ChrSetKind::Main, 0, {.npc_param_id = 47100010, .load_status = 5, .position = {1.0f, 2.0f, 3.5f}});
    // This id divides to 4720, not 4710, so it must be left out and the count stays x2.
    chars->add(sim::ChrSetKind::WorldBlock, 5, {.npc_param_id = 47200000});
    EXPECT_EQ(sh::model_present(sh::kBossModel), 1);
    const auto sightings = sh::find_boss_instances(sh::kBossModel);
    ASSERT_TRUE(sightings);
    EXPECT_EQ(sh::log_sightings(sh::kBossModel, *sightings),
              "serpent-hunter sightings: c4710 x2 -- npc_param 47100010 (unloading) 0.5m; npc_param 47100000 (active) "
              "13.0m");
    // A hand-built sighting reaches the case without a player, where the text says so instead of
    // printing a distance of zero.
    EXPECT_EQ(sh::log_sightings(sh::kBossModel, {{false, 0, 47100000, 0}}),
              "serpent-hunter sightings: c4710 x1 -- npc_param 47100000 (unloaded) no main player");
}

}  // namespace serpent_hunter_test
