/*
 * Runs the live inventory backend against a simulated host and checks what it reports as held,
 * granted and ready. Tests place items, key slots or an equipped rune in the simulated world, ask
 * the backend whether it holds them, and compare that answer with the observation text, which is
 * looked up separately. Grants are refused until the hooks are primed. The last test follows one
 * snapshot through world entry, shop talk, respec and leaving the world, so its steps depend on
 * their order.
 */
#include "kestrune_tessary/delivery/live_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "platform/host/sim/talk.hpp"
#include "ks_base/log.hpp"

namespace live_backend_test {

namespace rio = kestrune_tessary::reconcile_io;

// An item id is a category in the top hex digit plus a param row: goods row 191 (0xBF) gives
// 0x400000BF, and armour row 1000000 (0xF4240) gives 0x100F4240.
constexpr std::uint32_t kRuneGoods = 0x400000BF;          // row 191, the canonical variant
constexpr std::uint32_t kRestoredRuneGoods = 0x40001FD4;  // row 8148, its restored variant
constexpr std::uint32_t kKeyGoods = 0x40001F40;           // row 8000
constexpr std::uint32_t kArmour = 0x100F4240;             // armour row 1000000

class LiveBackend : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // The key-list warning fires once per process, so without this reset the test that expects
        // it would depend on which tests ran earlier.
        rio::test_support::reset_key_list_warning();
        flags.emplace(host, std::vector<platform::host::sim::FlagBlock>{{1000}, {75}});
    }
    // Both respec flags are process-wide. Clearing them here keeps a test that stops halfway from
    // leaving later snapshots unquiet.
    void TearDown() override {
        kestrune_tessary::respec::RespecActive.store(false);
        kestrune_tessary::respec::RespecHold.store(false);
        HookSim::TearDown();
    }
    rio::LiveBackend backend;
    platform::host::sim::SimTalk talk{world};
    ks_base::log::Capture capture;
};

TEST_F(LiveBackend, EitherGreatRuneVariantSatisfiesTheOther) {
    world.place_item(kRestoredRuneGoods, 1);
    EXPECT_TRUE(backend.holds_goods(kRuneGoods));
    EXPECT_TRUE(backend.holds_goods(kRestoredRuneGoods));
    EXPECT_FALSE(backend.holds_goods(0x400000C0));  // another rune
    // The observation text matches the exact id. Only row 8148 is held, so row 191 reads ABSENT
    // although holds_goods accepts either variant.
    EXPECT_EQ(rio::report_observation(kRuneGoods), "observed: ABSENT (normal+key(to capacity)+multiplay_key+equip-slot+storage)");
}

TEST_F(LiveBackend, KeySlotPastTheLengthCountsWhileItHasAQuantity) {
    // Capacity 10 and length 5 put slot 7 past the length but inside the capacity, so the walk
    // must go on to the capacity to find it.
    world.set_key_list_bounds(10, 5);
    world.put_key_slot(7, kKeyGoods, 1);
    EXPECT_TRUE(backend.holds_goods(kKeyGoods));
    // Asked twice on purpose: the answer must repeat, while the log line below is counted exactly
    // once.
    EXPECT_TRUE(backend.holds_goods(kKeyGoods));
    EXPECT_EQ(capture.count("[reconcile] goods 0x40001f40 (row 8000) observed at key-list index 7 >= key_items_len 5 "
                            "(cap 10, qty 1) -- present but hidden"),
              1u);
    EXPECT_EQ(rio::report_observation(kKeyGoods), "observed: key[7] (beyond len)");

    // Past the length, a slot with quantity 0 is treated as left-over data and does not count.
    world.put_key_slot(7, kKeyGoods, 0);
    EXPECT_FALSE(backend.holds_goods(kKeyGoods));
    world.put_key_slot(3, kKeyGoods, 0);  // within the length an empty stack still counts
    EXPECT_TRUE(backend.holds_goods(kKeyGoods));
}

TEST_F(LiveBackend, InsaneKeyListBoundsWalkTheLengthAndWarnOncePerProcess) {
    world.put_key_slot(7, kKeyGoods, 1);
    // Three ways to fail the sanity check: capacity zero, far too large, and below the length.
    // Each time the walk stops at length 5, so the item in slot 7 stays unseen.
    for (const auto& [capacity, length] : std::array<std::pair<std::uint32_t, std::uint32_t>, 3>{{{0, 5}, {5000, 5}, {4, 5}}}) {
        world.set_key_list_bounds(capacity, length);
        EXPECT_FALSE(backend.holds_goods(kKeyGoods)) << capacity;
    }
    // Comparing the whole list shows that only the first bad pair, capacity 0, was logged.
    EXPECT_EQ(capture.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{"[reconcile] key-list walk: capacity 0 vs len 5 fails sanity -- len-bounded walk "
                                       "in force; entries beyond len are INVISIBLE this session"});
}

TEST_F(LiveBackend, StorageBoxEquippedRuneAndArmour) {
    world.place_storage_key_item(kKeyGoods, 1);
    EXPECT_TRUE(backend.holds_goods(kKeyGoods));
    EXPECT_EQ(rio::report_observation(kKeyGoods), "observed: storage");

    // Row 192 is 0xC0, so this slot value stands for goods 0x400000C0 even though its category
    // digit differs.
    world.set_great_rune_slot(0x30000000u | 192);
    EXPECT_TRUE(backend.holds_goods(0x400000C0));
    world.set_great_rune_slot(0x30800000u | 192);  // an indexed entry is no goods entry
    EXPECT_FALSE(backend.holds_goods(0x400000C0));

    EXPECT_FALSE(backend.holds_protector(kArmour));
    world.place_third_item(kArmour, 1);
    EXPECT_TRUE(backend.holds_protector(kArmour));

    // The key item was only in the box, so losing the box makes it plainly absent rather than
    // unreadable.
    world.drop_storage_box();
    EXPECT_FALSE(backend.holds_goods(kKeyGoods));
    EXPECT_EQ(rio::report_observation(kKeyGoods), "observed: ABSENT (normal+key(to capacity)+multiplay_key+equip-slot+storage)");
}

TEST_F(LiveBackend, GrantsAnswerFalseAndWriteNothingWhileHostAccessIsUnavailable) {
    const std::array<std::uint32_t, 1> riders{1000001};
    EXPECT_FALSE(backend.grant_with_flags(kKeyGoods, riders));
    // A refused grant must leave its rider flag clear, or the flag would record an item that never
    // arrived.
    EXPECT_FALSE(flags->get(1000001));
    EXPECT_FALSE(backend.grant_unique(kKeyGoods));
    EXPECT_FALSE(backend.grant(kKeyGoods, 1));
    EXPECT_FALSE(backend.grant_ledgered(4, kKeyGoods, 1));

    hook_and_prime();
    EXPECT_TRUE(backend.grant_with_flags(kKeyGoods, riders));
    EXPECT_TRUE(flags->get(1000001));
    EXPECT_EQ(world.inventory().held(kKeyGoods), 1u);
    EXPECT_TRUE(backend.grant(kKeyGoods, 0));  // nothing to add counts as accepted
    EXPECT_TRUE(backend.grant_ledgered(5, kKeyGoods, 2));
    // One from grant_with_flags, none from the zero grant and two from the ledgered grant make 3.
    EXPECT_EQ(world.inventory().held(kKeyGoods), 3u);
    EXPECT_EQ(rio::report_observation(kKeyGoods), "observed: normal");
}

TEST_F(LiveBackend, SnapshotFollowsPresenceTalkQuietRespecAndTheWorldClock) {
    auto s = backend.snapshot();
    EXPECT_TRUE(s.stable());
    EXPECT_TRUE(s.quiet);
    EXPECT_EQ(s.ms_in_world, 0u);

    backend.track_world_entry(true);
    world.advance_frames(60);
    backend.track_world_entry(true);  // set once, then left alone
    // Sixty frames are about a second, with a small margin for rounding. Had the second call
    // restarted the clock, this would read near zero.
    EXPECT_GE(backend.snapshot().ms_in_world, 990u);

    // A shop opened through the host's talk scripts, as the core tick installs the detour.
    kestrune_tessary::esd_probe::install();
    ASSERT_FALSE(kestrune_tessary::esd_probe::hook_failed());
    EXPECT_TRUE(backend.snapshot().quiet);
    talk.open_shop(100500, 100524);
    EXPECT_FALSE(backend.snapshot().quiet);
    const auto last = rio::last_talk_command();
    EXPECT_EQ(last.command, 22u);
    EXPECT_EQ(last.args, (std::vector<std::uint32_t>{100500, 100524, 0, 0}));
    // The quiet window after a talk command is about two seconds: still closed at 119 frames, open
    // again at 121.
    world.advance_frames(119);
    EXPECT_FALSE(backend.snapshot().quiet);
    world.advance_frames(2);
    EXPECT_TRUE(backend.snapshot().quiet);
    // The menu open, then its cool-down: the hold keeps grants waiting through both.
    kestrune_tessary::respec::RespecHold.store(true);
    kestrune_tessary::respec::RespecActive.store(true);
    EXPECT_FALSE(backend.snapshot().quiet);
    kestrune_tessary::respec::RespecActive.store(false);
    EXPECT_FALSE(backend.snapshot().quiet);
    kestrune_tessary::respec::RespecHold.store(false);
    EXPECT_TRUE(backend.snapshot().quiet);

    world.leave_world();
    backend.track_world_entry(false);
    s = backend.snapshot();
    EXPECT_FALSE(s.player_present);
    EXPECT_EQ(s.ms_in_world, 0u);
    EXPECT_FALSE(backend.holds_goods(kKeyGoods));
    // Out of the world, a false from holds_goods does not mean the item is missing; this text
    // tells the two cases apart.
    EXPECT_EQ(rio::report_observation(kKeyGoods), "observed: inventory unreadable");
}

}  // namespace live_backend_test
