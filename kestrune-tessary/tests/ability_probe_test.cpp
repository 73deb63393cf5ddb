/*
 * Drives a sampler that watches the simulated game's region, menu, selection and effect state and
 * logs only when something differs from its last sample. The tests change the world, run the probe
 * once per tick and compare the text it logged. The activation flag, the switch configuration and
 * the last sample outlive a single test, so the fixture resets them before and after each one. The
 * text helpers are checked without a world, and the effect-list walk is given a ring to show that
 * it stops.
 */
#include "kestrune_tessary/integrations/ability_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/host/chr_set.hpp"
#include "kestrune_tessary/host/game.hpp"
#include "kestrune_tessary/integrations/probes.hpp"
#include "platform/host/memory.hpp"
#include "platform/host/sim/characters.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace ability_probe_test {

namespace ap = kestrune_tessary::ability_probe;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bits are listed from the lowest up, and an unnamed one prints as its number: 0x8A is bits 1, 3
// and 7, and bit 3 prints as pause_menu. The hex keeps its full width, two digits for the menu
// byte and eight for the debug word.
TEST(AbilityProbeText, FlagWordsAndSelections) {
    EXPECT_EQ(ap::menu_flags_text(0x00), "0x00[]");
    EXPECT_EQ(ap::menu_flags_text(0x08), "0x08[pause_menu]");
    EXPECT_EQ(ap::menu_flags_text(0x8A), "0x8A[bit1,pause_menu,bit7]");
    EXPECT_EQ(ap::debug_flags_text(0x80000005u), "0x80000005[bit0,bit2,bit31]");
    struct Case {
        std::uint32_t full;
        std::optional<std::uint32_t> row;
    };
    // The top four bits are the item category and the rest is the row: 0x40000FA0 gives 0xFA0.
    // Categories 0, 1, 2, 4 and 8 are accepted; 3, 9 and F give no row instead of a misleading
    // number.
    for (const auto& c : std::vector<Case>{{0x00000010u, 0x10u},
                                           {0x10000020u, 0x20u},
                                           {0x20000030u, 0x30u},
                                           {0x40000FA0u, 0xFA0u},
                                           {0x80000040u, 0x40u},
                                           {0x30000001u, std::nullopt},
                                           {0x90000001u, std::nullopt},
                                           {0xFFFFFFFFu, std::nullopt}}) {
        EXPECT_EQ(ap::selection_row(c.full), c.row) << std::hex << c.full;
    }
}

class AbilityProbe : public ks_test::HookSim {
protected:
    void SetUp() override {
        // The base has to set up the world first, because the characters are built on it; TearDown
        // goes the other way round.
        HookSim::SetUp();
        chars.emplace(world);
        shared::probes::set_from_config({});
        ::unsetenv("KS_ABILITY_PROBE");
        ap::Active.store(false);
        ap::take_state();
    }
    void TearDown() override {
        ap::Active.store(false);
        ap::take_state();
        shared::probes::set_from_config({});
        chars.reset();
        HookSim::TearDown();
    }
    std::vector<std::string> tick() {
        // Dropping older lines first makes the result the output of this one run, so tests can
        // match it exactly.
        capture.clear();
        ap::run();
        return capture.messages();
    }
    std::uintptr_t player() const { return kestrune_tessary::game::main_player(); }

    std::optional<sim::SimCharacters> chars;
    ks_base::log::Capture capture;
};

TEST_F(AbilityProbe, TheSwitchActivatesOnceAndForAll) {
    EXPECT_THAT(tick(), IsEmpty());
    ap::check_switch();
    EXPECT_FALSE(ap::Active.load());
    shared::probes::set_from_config({{"ability", true}});
    capture.clear();
    ap::check_switch();
    ASSERT_TRUE(ap::Active.load());
    EXPECT_TRUE(capture.contains("ability-probe: ACTIVE -- menu-context + Hearthall state sampler"));
    // Turned off again: no ACTIVE line, the sampling goes on.
    shared::probes::set_from_config({{"ability", false}});
    capture.clear();
    ap::check_switch();
    EXPECT_THAT(capture.messages(), IsEmpty());
    EXPECT_TRUE(ap::Active.load());
    // Nothing has been sampled before, so the first sample counts as changed and gives the region
    // line and the full line.
    EXPECT_EQ(tick().size(), 2u);
}

TEST_F(AbilityProbe, LinesOnlyOnChange) {
    ap::Active.store(true);
    world.set_selected_goods(0x40000FA0u);
    world.set_selected_magic(0x90000001u);
    EXPECT_THAT(tick(), ElementsAre("ability-probe: PLAY_REGION -> 1002000",
                                    "ability-probe: pr=1002000 popup=false chr_menu_flags=0x00[] sel_goods=Some(4000) "
                                    "sel_magic=None debug_flags=0x00000000[] speffects=[]"));
    EXPECT_THAT(tick(), IsEmpty());

    // The pause menu: one line opening, one closing.
    world.set_pause_menu(true);
    // Both changes fall between two ticks, so they share one line.
    world.set_popup_open(true);
    EXPECT_THAT(tick(), ElementsAre("ability-probe: pr=1002000 popup=true chr_menu_flags=0x08[pause_menu] "
                                    "sel_goods=Some(4000) sel_magic=None debug_flags=0x00000000[] speffects=[]"));
    EXPECT_THAT(tick(), IsEmpty());
    world.set_pause_menu(false);
    world.set_popup_open(false);
    EXPECT_EQ(tick().size(), 1u);

    world.set_debug_flags(0x12);
    EXPECT_THAT(tick(), ElementsAre(::testing::HasSubstr("debug_flags=0x00000012[bit1,bit4]")));

    // The hub area: the PLAY_REGION line with its note, then the full line.
    world.move_to(11100, 11, 10);
    EXPECT_THAT(tick(), ElementsAre("ability-probe: PLAY_REGION -> 11100 -- THE HEARTHALL HOLD: what just flipped is "
                                    "the no-combat mechanism",
                                    ::testing::StartsWith("ability-probe: pr=11100 popup=false")));

    // A world entry drops the sample: both lines again.
    ap::take_state();
    EXPECT_EQ(tick().size(), 2u);
}

TEST_F(AbilityProbe, SpEffectOrderCountsAsAChange) {
    ap::Active.store(true);
    namespace cs = kestrune_tessary::chr_set;
    cs::add_speffect(player(), 4100);
    cs::add_speffect(player(), 4200);
    world.advance_frames(1);
    EXPECT_THAT(tick(), ElementsAre(::testing::_, ::testing::EndsWith("speffects=[4100, 4200]")));
    // Taking 4100 off and putting it back leaves the same two ids but moves it to the end. A
    // comparison as sets would miss that.
    cs::remove_speffect(player(), 4100);
    cs::add_speffect(player(), 4100);
    world.advance_frames(1);
    EXPECT_THAT(tick(), ElementsAre(::testing::EndsWith("speffects=[4200, 4100]")));
}

TEST_F(AbilityProbe, NoPlayerOrMenuNoSample) {
    ap::Active.store(true);
    world.leave_world();
    EXPECT_THAT(tick(), IsEmpty());
}

TEST_F(AbilityProbe, ALoopingSpEffectListEndsAtTheCap) {
    // Two entries pointing at each other.
    const std::uintptr_t holder = mem::read_pointer(player() + kestrune_tessary::chr_set::kSpEffectHolder);
    ASSERT_NE(holder, 0u);
    const std::uintptr_t a = host.arena().allocate(0x40);
    const std::uintptr_t b = host.arena().allocate(0x40);
    // An entry keeps its id at +0x08 and its next pointer at +0x30, and the holder's list head is
    // at +0x08. With a -> b -> a there is no null to stop on, so the walk ends by its count and
    // returns exactly kSpEffectWalkCap ids.
    mem::write<std::uint32_t>(a + 0x08, 1);
    mem::write<std::uint32_t>(b + 0x08, 2);
    mem::write<std::uint64_t>(a + 0x30, b);
    mem::write<std::uint64_t>(b + 0x30, a);
    mem::write<std::uint64_t>(holder + 0x08, a);
    const auto ids = kestrune_tessary::probes::collect_speffect_ids(player());
    EXPECT_EQ(ids.size(), kestrune_tessary::chr_set::kSpEffectWalkCap);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    // Unhook the ring so that nothing run later in teardown can walk it.
    mem::write<std::uint64_t>(holder + 0x08, 0);
}

}  // namespace ability_probe_test
