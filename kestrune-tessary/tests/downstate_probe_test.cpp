/*
 * Runs the downstate probe against simulated characters and checks both its log text and the
 * effect calls that reach the host. A test sets the switches, advances tick by tick and drains the
 * captured log with take(), so an expectation covers just the lines since the previous drain. In
 * player mode the probe applies one effect, watches, removes it and watches again; in subject mode
 * it picks whoever last hit the player, applies two effects and only watches. The probe's
 * progress, the switches and the environment outlive a test, so the fixture resets them at both
 * ends.
 */
#include "kestrune_tessary/integrations/downstate_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/characters.hpp"
#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace downstate_probe_test {

namespace dp = kestrune_tessary::downstate_probe;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The handle's low 32 bits are printed first, as the selector, and its high 32 bits as the block
// id. A character type without a name keeps its number in the text, as 77 does, so an unexpected
// value can still be read from a log.
TEST(DownstateTexts, HandleAndCharacterTypes) {
    EXPECT_EQ(dp::handle_text(0x0000002A'FFFF0001ull), "FieldInsHandle { selector: 0xffff0001, block_id: 0x0000002a }");
    EXPECT_EQ(dp::chr_type_name(-1), "None");
    EXPECT_EQ(dp::chr_type_name(0), "Local");
    EXPECT_EQ(dp::chr_type_name(5), "Npc");
    EXPECT_EQ(dp::chr_type_name(77), "Unknown(77)");
}

// The clock is a fake that moves only in ticks(), which makes the millisecond stamps in the
// expected lines exact.
class Downstate : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        chars.emplace(world);
        dp::test_support::reset();
        // Arming goes by the presence of a variable, so one inherited from the shell that runs the
        // tests would change the unarmed cases.
        for (const char* name : {"KS_DOWNSTATE_PROBE", "KS_DOWNSTATE_PROBE_ARM", "KS_DOWNSTATE_PROBE_PLAYER"}) {
            ::unsetenv(name);
        }
        shared::probes::set_from_config({});
        // Whatever the setup itself logged is dropped, so the first take() holds only what the
        // test caused.
        capture.clear();
    }
    void TearDown() override {
        dp::test_support::reset();
        ::unsetenv("KS_DOWNSTATE_PROBE_ARM");
        shared::probes::set_from_config({});
        // The characters were built on the world, so they go before the base fixture takes that
        // down.
        chars.reset();
        HookSim::TearDown();
    }
    // The main switch is always on here; a test that needs it off calls set_from_config itself.
    void switches(bool player, bool arm) {
        shared::probes::set_from_config({{"downstate", true}, {"downstate_player", player}, {"downstate_arm", arm}});
    }
    // One core tick per host frame, 16 ms apart.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            // The probe runs before the frame and the clock move on. An effect applied on tick 0
            // therefore gets its first read on tick 60, stamped 60 x 16 = 960 ms.
            dp::tick(clock);
            world.advance_frames(1);
            clock.advance(std::chrono::milliseconds(16));
        }
    }
    std::vector<std::string> take() {
        auto out = capture.messages();
        capture.clear();
        return out;
    }
    std::uintptr_t player() const { return kestrune_tessary::game::main_player(); }

    ks_base::FakeClock clock;
    std::optional<sim::SimCharacters> chars;
    ks_base::log::Capture capture;
};

// The whole armed run in player mode: apply on tick 0, reads on ticks 60, 120, 180 and 240,
// removal right after the last of them, then four more reads on ticks 300 to 480. Stamps go on
// counting from the apply, so the first restore read says 300 x 16 = 4800 ms.
TEST_F(Downstate, PlayerModeArmedWatchesRemovesAndWatchesTheRestore) {
    switches(true, true);
    ticks(1);
    EXPECT_THAT(take(), ElementsAre(StartsWith("[downstate-probe] BEFORE (player): npc_id=0 chr_type=Local team="),
                                    "[downstate-probe] applied 20018004 to the PLAYER",
                                    // The host resolves the new effect's row on a later frame.
                                    AllOf(StartsWith("[downstate-probe] AFTER (player, same tick -- too early"),
                                          HasSubstr("speffects=[20018004] unresolved=[20018004]")),
                                    "[downstate-probe] watching the player's max_hp for 4 reads at 60-tick intervals, "
                                    "then removing 20018004"));
    EXPECT_THAT(chars->speffects(player()), Contains(20018004u));
    // Ticks 1 to 59 must stay silent; the read belongs to tick 60 exactly.
    ticks(59);
    EXPECT_THAT(take(), IsEmpty());
    ticks(1);
    EXPECT_THAT(take(), ElementsAre(AllOf(StartsWith("[downstate-probe] WATCH read 1 (+960ms) (player): "),
                                          HasSubstr("speffects=[20018004] unresolved=[]"))));
    // Ticks 61 to 240 bring two numbered reads, the final read and the removal, in that order: the
    // last value with the effect still on has to be taken before it goes.
    ticks(180);
    const auto watch = take();
    ASSERT_EQ(watch.size(), 4u);
    EXPECT_THAT(watch[0], StartsWith("[downstate-probe] WATCH read 2 (+1920ms) (player)"));
    EXPECT_THAT(watch[1], StartsWith("[downstate-probe] WATCH read 3 (+2880ms) (player)"));
    EXPECT_THAT(watch[2], StartsWith("[downstate-probe] WATCH final read, before the removal (player)"));
    EXPECT_THAT(watch[3], StartsWith("[downstate-probe] removed 20018004 from the player -- now watching the RESTORE "
                                     "for 4 reads at 60-tick intervals (client#183:"));
    EXPECT_THAT(chars->speffects(player()), Not(Contains(20018004u)));
    ticks(240);
    const auto restore = take();
    ASSERT_EQ(restore.size(), 5u);
    EXPECT_THAT(restore[0], StartsWith("[downstate-probe] RESTORE WATCH read 1 (+4800ms) (player)"));
    EXPECT_THAT(restore[2], StartsWith("[downstate-probe] RESTORE WATCH read 3 (+6720ms) (player)"));
    EXPECT_THAT(restore[3], StartsWith("[downstate-probe] RESTORED (player, after a symmetric watch): "));
    EXPECT_EQ(restore[4], "[downstate-probe] player watch complete -- latched for this session");
    // Latched: nothing more, whatever the switches say.
    switches(false, true);
    // Five full intervals, enough for a new watch to show itself if the latch did not hold for
    // subject mode too.
    ticks(300);
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_EQ(chars->add_calls(), 1u);
    EXPECT_EQ(chars->remove_calls(), 1u);
}

// Ticks spent dead do not count towards the interval, and a watch once begun runs to its removal
// even with the probe switched off. Otherwise the player would be left with the effect.
TEST_F(Downstate, ADeathDelaysTheReadsAndSwitchingOffMidWatchStillRemoves) {
    switches(true, true);
    ticks(31);
    world.kill_player();
    ticks(10);
    world.set_hp(500);
    // A hot reload turns the probe off mid-watch.
    shared::probes::set_from_config({});
    // Up to here ticks 0 to 59 have run, ten of them dead, so only the four lines of the apply are
    // present.
    ticks(19);
    EXPECT_THAT(take(), ::testing::SizeIs(4));
    // Ticks 60 to 70: the sixtieth living tick after the apply is tick 70, and 70 x 16 = 1120 ms.
    ticks(11);
    // Ten ticks late, the stamp still counts from the apply time.
    EXPECT_THAT(take(), ElementsAre(StartsWith("[downstate-probe] WATCH read 1 (+1120ms) (player)")));
    ticks(180);
    EXPECT_THAT(chars->speffects(player()), Not(Contains(20018004u)));
    EXPECT_EQ(chars->remove_calls(), 1u);
}

// The subject is remembered by its handle and looked up again when needed, so it may unload
// between the hit and the apply, or in the middle of the watch.
TEST_F(Downstate, SubjectModeArmedGivesTheAttackerBothEffectsAndFourReads) {
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 7,
                                  {.key_low = 0x5000, .key_high = 7, .npc_id = 31, .chr_type = 5, .team = 6});
    switches(false, true);
    ticks(5);
    EXPECT_THAT(take(), IsEmpty());  // nothing has hit the player yet
    chars->hit_player(enemy);
    // The attacker unloads before the probe sees it: the selection waits for it.
    chars->remove(enemy);
    ticks(3);
    EXPECT_THAT(take(), ElementsAre("[downstate-probe] subject selected from last_hit_by: FieldInsHandle { selector: "
                                    "0x00005000, block_id: 0x00000007 }"));
    // The same keys return under 9 instead of 7 and are still matched, so the handle decides and
    // not the place where the character is held.
    const auto back = chars->add(sim::ChrSetKind::WorldBlock, 9,
                                 {.key_low = 0x5000, .key_high = 7, .npc_id = 31, .chr_type = 5, .team = 6});
    ticks(1);
    EXPECT_THAT(take(), ElementsAre("[downstate-probe] BEFORE: npc_id=31 chr_type=Npc team=6 hp=1000/1000 speffects=[] "
                                    "unresolved=[]",
                                    "[downstate-probe] applied 20018004",
                                    "[downstate-probe] AFTER (same tick -- too early to mean anything, see WATCH): "
                                    "npc_id=31 chr_type=Npc team=6 hp=1000/1000 speffects=[20018004] "
                                    "unresolved=[20018004]",
                                    "[downstate-probe] applied 20018002",
                                    "[downstate-probe] AFTER (same tick -- too early to mean anything, see WATCH): "
                                    "npc_id=31 chr_type=Npc team=6 hp=1000/1000 speffects=[20018004, 20018002] "
                                    "unresolved=[20018004, 20018002]",
                                    "[downstate-probe] applied both -- watching max_hp for 4 reads at 60-tick "
                                    "intervals"));
    // Reads fall on ticks 60, 120, 180 and 240 after the apply. The subject is gone from tick 131
    // to 190, so the third read finds nobody. That read is used up, not postponed as a dead
    // player's would be.
    ticks(130);
    chars->set_load_status(back, 0);
    chars->remove(back);
    ticks(60);
    chars->add(sim::ChrSetKind::WorldBlock, 9, {.key_low = 0x5000, .key_high = 7, .npc_id = 31, .chr_type = 5});
    ticks(100);
    EXPECT_THAT(take(), ElementsAre(StartsWith("[downstate-probe] WATCH +1s: npc_id=31"),
                                    StartsWith("[downstate-probe] WATCH +2s: npc_id=31"),
                                    "[downstate-probe] WATCH +3s: subject not loaded this tick",
                                    StartsWith("[downstate-probe] WATCH +4s: npc_id=31"),
                                    "[downstate-probe] watch complete -- latched for this session"));
    // Subject mode leaves its effects on; only player mode has a removal step.
    EXPECT_EQ(chars->remove_calls(), 0u);
}

// Without arming the probe writes its BEFORE line and says what it would have applied, but makes
// no add call.
TEST_F(Downstate, UnarmedOnlyObservesAndAnArmVariableOfZeroArms) {
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 2, {.npc_id = 9});
    chars->hit_player(enemy);
    switches(false, false);
    ticks(2);
    auto lines = take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[downstate-probe] observe-only (set KS_DOWNSTATE_PROBE_ARM=1 to apply [20018004, 20018002])");
    EXPECT_EQ(chars->add_calls(), 0u);

    // The first half has already used up this session's observation, so player mode needs a fresh
    // start.
    dp::test_support::reset();
    switches(true, false);
    ticks(2);
    EXPECT_THAT(take(), ElementsAre(StartsWith("[downstate-probe] BEFORE (player)"),
                                    "[downstate-probe] player mode, observe-only (set KS_DOWNSTATE_PROBE_ARM=1 to "
                                    "apply 20018004)"));
    EXPECT_EQ(chars->add_calls(), 0u);

    // Presence counts: "0" switches arming on.
    dp::test_support::reset();
    ::setenv("KS_DOWNSTATE_PROBE_ARM", "0", 1);
    // The arm switch is left out of the config, which leaves the variable as the only thing that
    // can arm the probe.
    shared::probes::set_from_config({{"downstate", true}, {"downstate_player", true}});
    ticks(1);
    EXPECT_THAT(take(), Contains("[downstate-probe] applied 20018004 to the PLAYER"));
    EXPECT_EQ(chars->add_calls(), 1u);
}

// The player and arm switches do nothing on their own while the main one is missing.
TEST_F(Downstate, SwitchedOffWritesNothing) {
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 2, {.npc_id = 9});
    chars->hit_player(enemy);
    shared::probes::set_from_config({{"downstate_player", true}, {"downstate_arm", true}});
    ticks(300);
    EXPECT_THAT(take(), IsEmpty());
    EXPECT_EQ(chars->add_calls(), 0u);
}

TEST_F(Downstate, ALoopingSpEffectListIsCutAtTheWalkCap) {
    const auto enemy = chars->add(sim::ChrSetKind::WorldBlock, 2, {.npc_id = 9, .speffects = {7000}});
    // Follows the character to its effect list and on to the first node. The write below points
    // that node's next link at itself, so a walk without a cap would never end.
    const std::uintptr_t node = mem::read_pointer(mem::read_pointer(enemy + 0x178) + 0x08);
    mem::write<std::uint64_t>(node + 0x30, node);
    dp::describe_subject(enemy, "LOOP");
    const auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    // A list of n entries has n - 1 commas, so three entries would give two. The one effect is
    // thus listed exactly cap times, and nothing else in the line adds a comma.
    const auto count = static_cast<std::size_t>(std::count(lines[0].begin(), lines[0].end(), ','));
    EXPECT_EQ(count, kestrune_tessary::chr_set::kSpEffectWalkCap - 1);
    // A handle that matches nobody gives an empty optional, not a zero address.
    EXPECT_EQ(dp::find_character(kestrune_tessary::chr_set::world_chr_man(), 0x1234), std::nullopt);
}

}  // namespace downstate_probe_test
