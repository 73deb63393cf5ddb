// The ability lock against the simulated player's action block: locked presses are masked and
// cleared (and logged at most every 1.5 s), unlock items free their abilities, a seed change
// gives the old seed's bits back, heal is renewed at most every 2 s, and the diagnostic
// environment variable and a broken pointer chain do no harm.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/log.hpp"

namespace ability_lock_sim_test {

namespace al = kestrune_tessary::ability_lock;
namespace mem = platform::host::memory;

constexpr std::uint64_t kRoll = 0x10000;  // one of roll's two action bits
constexpr std::uint64_t kR1 = 0x80001;
constexpr std::uint64_t kForeign = 0x1000000;  // a bit the host disabled itself

class AbilityLockSim : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        ::unsetenv("KS_ABILITY_LOCK_TEST");
        al::test_support::reset_process_state();
        al::test_support::set_heal_renewer([this](bool force) {
            renewals.push_back(force);
            return true;
        });
        // The overlay frame's step, once per host frame.
        work = host.add_frame_work([this] { al::tick(now_ms()); });
    }
    void TearDown() override {
        host.remove_frame_work(work);
        al::test_support::set_heal_renewer({});
        al::test_support::reset_process_state();
        ::unsetenv("KS_ABILITY_LOCK_TEST");
        HookSim::TearDown();
    }
    std::uint64_t now_ms() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(host.fake_clock().now().time_since_epoch()).count());
    }
    void receive(std::vector<std::int64_t> ids) {
        al::apply_received(ids.size(), [&ids](std::size_t k) { return ids[k]; });
    }

    std::size_t work = 0;
    std::vector<bool> renewals;
};

TEST_F(AbilityLockSim, LockedPressesAreBlockedUntilTheirUnlockItemArrives) {
    al::configure(al::UnlockItems{{1001, 0x04}});
    al::log_active(0x0C);  // roll and r1
    mem::write<std::uint64_t>(world.action_block() + al::kDisabledMask, kForeign);
    ks_base::log::Capture capture;

    // 3.2 s of a held roll: three lines (the first frame, then 1.5 s apart), every frame counted.
    world.press(kRoll, 192);
    world.advance_frames(192);
    EXPECT_EQ(world.performed(), 0);
    EXPECT_EQ(al::test_support::blocked_presses(), 192u);
    EXPECT_EQ(capture.count("ability-lock: blocked roll (locked; "), 3u);
    EXPECT_TRUE(capture.contains("ability-lock: blocked roll (locked; 1 blocked action press(es) this session)"));
    EXPECT_EQ(world.disabled_mask(), 0x30000 | kR1 | kForeign);

    // Roll's unlock item in the received list: roll works, r1 stays masked.
    receive({7, 1001});
    world.press(kRoll, 10);
    world.advance_frames(10);
    EXPECT_EQ(world.performed(), 10);
    EXPECT_EQ(world.disabled_mask(), kR1 | kForeign);
    world.press(kR1 & 0x1, 5);
    world.advance_frames(5);
    EXPECT_EQ(world.performed(), 10);

    // A seed without locks: the old seed's bits leave the mask on the next frame, the host's stay.
    al::reset();
    world.advance_frames(1);
    EXPECT_EQ(world.disabled_mask(), kForeign);
    world.press(kR1 & 0x1, 3);
    world.advance_frames(3);
    EXPECT_EQ(world.performed(), 13);
}

TEST_F(AbilityLockSim, HealIsRenewedAtMostEveryTwoSecondsAndForcedAfterAWorldEntry) {
    al::log_active(0x80);
    world.advance_frames(300);  // 5 s
    EXPECT_EQ(renewals, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(world.disabled_mask(), 0u);  // heal has no action bits

    renewals.clear();
    al::force_heal_renewal();
    world.advance_frames(120);
    ASSERT_FALSE(renewals.empty());
    EXPECT_TRUE(renewals.front());

    // Unlocked: no renewals at all.
    renewals.clear();
    al::Current.store(0);
    world.advance_frames(240);
    EXPECT_TRUE(renewals.empty());
}

TEST_F(AbilityLockSim, TheEnvironmentVariableIsReadOnceAfterAReset) {
    struct Case {
        const char* value;
        std::uint8_t configured;
        const char* line;
    };
    const Case cases[] = {
        {"Jump, ROLL", 0x05, "ability-lock ACTIVE from env (#945): [jump,roll] disabled"},
        {"jump fly", 0, "ability-lock: KS_ABILITY_LOCK_TEST rejected (unknown ability fly -- valid: jump, crouch, "
                        "roll, r1, r2, l1, l2, heal) -- INACTIVE"},
        {" ,, ", 0, "ability-lock: KS_ABILITY_LOCK_TEST names nothing -- inactive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        al::reset();
        ::setenv("KS_ABILITY_LOCK_TEST", c.value, 1);
        ks_base::log::Capture capture;
        world.advance_frames(3);
        EXPECT_EQ(al::Configured.load(), c.configured);
        EXPECT_TRUE(capture.contains(c.line));
        EXPECT_EQ(capture.count("KS_ABILITY_LOCK_TEST") + capture.count("from env"), 1u);
    }

    // Slot data that configured the set first keeps the variable unread.
    al::reset();
    al::log_active(0x01);
    ::setenv("KS_ABILITY_LOCK_TEST", "roll", 1);
    world.advance_frames(2);
    EXPECT_EQ(al::Configured.load(), 0x01);
}

TEST_F(AbilityLockSim, ABrokenActionChainIsLeftAlone) {
    al::log_active(0x04);
    const std::uintptr_t holder = mem::read_pointer(world.main_player() + al::kActionHolder);
    mem::write<std::uint64_t>(holder + al::kActionBlock, 0);
    world.press(kRoll, 5);
    world.advance_frames(5);
    EXPECT_EQ(al::test_support::blocked_presses(), 0u);
    EXPECT_EQ(world.disabled_mask(), 0u);

    // No player at all: nothing to mask, no crash.
    world.leave_world();
    host.advance_frames(3);
}

}  // namespace ability_lock_sim_test
