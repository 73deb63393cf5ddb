/*
 * Checks the tincture probe, which compares game memory between timed scans and logs when the tear
 * slots or tear-valued words change. The fixture turns the probe on through its environment
 * variable, and its scan helper moves a fake clock, runs one scan and returns just the messages of
 * that scan. Since the probe remembers earlier scans, the steps inside a test depend on their
 * order: a first scan arms it and sets the baseline that later ones are compared with.
 */
#include "kestrune_tessary/integrations/tincture_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "platform/host/memory.hpp"
#include "ks_base/clock.hpp"
#include "ks_base/log.hpp"

namespace tincture_probe_test {

namespace tp = kestrune_tessary::tincture_probe;
namespace sim = platform::host::sim;
namespace mem = platform::host::memory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(DescribeSlot, PlacesAndValues) {
    // Maps a value as it appears in memory to its row and the form it takes. One row has several
    // forms: 11005 is 0x2AFD, and its FullID is 0x40002AFD.
    const tp::TearCatalog catalog{{0x40002AFDu, {11005, tp::TearKind::FullId}},
                                  {11004u, {11004, tp::TearKind::Row}},
                                  {0x8000000Au, {11016, tp::TearKind::Handle}}};
    struct Case {
        std::string_view window;
        std::uint64_t offset;
        std::uint32_t value;
        std::string_view text;
    };
    // EquipGameData sits inside PlayerGameData from 0x2b0, so offset 1884 (0x75c) is also 0x75c -
    // 0x2b0 = 0x4ac there. The cases at 684 and 1888 lie just outside that range and print no
    // second name. A value missing from the catalog is described as no longer owned.
    for (const auto& c : std::vector<Case>{
             {"PlayerGameData", 1884, 0x40002AFD,
              "PlayerGameData+0x75c (= EquipGameData+0x4ac) = 0x40002afd -> row 11005, FullID (plain) [near-duplicate "
              "row; TY catalog knows 11004]"},
             {"PlayerGameData", 688, 11004, "PlayerGameData+0x2b0 (= EquipGameData+0x0) = 0x00002afc -> row 11004, param "
                                            "row (plain)"},
             {"PlayerGameData", 1888, 0x8000000A, "PlayerGameData+0x760 = 0x8000000a -> row 11016, GAITEM HANDLE "
                                                  "(refcounted)"},
             {"PlayerGameData", 684, 7, "PlayerGameData+0x2ac = 0x00000007 -> no longer an owned tear"},
             {"GameDataMan", 0x10, 11004, "GameDataMan+0x10 = 0x00002afc -> row 11004, param row (plain)"},
         }) {
        EXPECT_EQ(tp::describe_slot(catalog, c.window, c.offset, c.value), c.text) << c.window << "+" << c.offset;
    }
}

class Tincture : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        tp::test_support::reset();
        ::setenv("KS_TINCTURE_PROBE", "1", 1);
        // Drops whatever was logged during set-up, so a test that reads the capture sees only its
        // own messages.
        capture.clear();
    }
    void TearDown() override {
        tp::test_support::reset();
        ::unsetenv("KS_TINCTURE_PROBE");
        HookSim::TearDown();
    }
    // The default step of 500 ms is just long enough for the next scan to be due. Tests that pass
    // less check that the probe stays silent.
    std::vector<std::string> scan(int after_ms = 500) {
        clock.advance(std::chrono::milliseconds(after_ms));
        capture.clear();
        tp::scan(clock);
        return capture.messages();
    }
    std::uintptr_t pgd() const { return world.player_game_data(); }
    void poke(std::uint64_t offset, std::uint32_t value) { mem::write<std::uint32_t>(pgd() + offset, value); }

    ks_base::FakeClock clock;
    ks_base::log::Capture capture;
};

TEST_F(Tincture, OnlyOneTwoThreeSwitchItOnAndScansKeepTheirPeriod) {
    for (const char* off : {"TRUE", "yes", "0", ""}) {
        ::setenv("KS_TINCTURE_PROBE", off, 1);
        EXPECT_THAT(scan(), IsEmpty()) << off;
    }
    ::unsetenv("KS_TINCTURE_PROBE");
    EXPECT_THAT(scan(), IsEmpty());
    for (const char* on : {"1", "on", "true"}) {
        // The armed message comes once per reset, so without this only the first spelling would
        // produce it.
        tp::test_support::reset();
        ::setenv("KS_TINCTURE_PROBE", on, 1);
        EXPECT_THAT(scan(), ElementsAre("[tincture-probe] v2 armed. At a grace: stand still ~10s (noise calibration), "
                                        "then mix a tear, mix a DIFFERENT tear, then unmix. Slots are "
                                        "EquipGameData+0x3e4 / +0x3e8."))
            << on;
    }
    world.set_tear_slots(0x40002AFD, 0);
    // The slots have already changed, but only 300 ms have passed since the last scan. The change
    // is not lost: the next 200 ms complete the 500 and the scan then reports it.
    EXPECT_THAT(scan(300), IsEmpty());
    EXPECT_THAT(scan(200), ElementsAre(StartsWith("[tincture-probe] === SLOT EVENT === slots now A=0x40002afd "
                                                  "B=0x00000000 (were A=0x00000000 B=0x00000000)"),
                                       StartsWith("[tincture-probe] 0 other dword(s) moved in the same window (0 "
                                                  "suppressed as idle-volatile, from 0 calibration scan(s)).")));
}

TEST_F(Tincture, CalibrationThenASlotEventListsAtMostSixtyFourMovedWords) {
    scan();
    std::uint32_t tick = 0;
    std::vector<std::string> calibrated;
    // The three words differ on every scan, so they are learned as noise. The calibration message
    // appears once, at 20 scans, yet counting goes on: the slot event below speaks of 22.
    for (int i = 0; i < 22; ++i) {
        ++tick;
        for (std::uint64_t o : {0x904, 0x908, 0x90C}) poke(o, tick);
        for (const auto& l : scan()) calibrated.push_back(l);
    }
    EXPECT_THAT(calibrated, ElementsAre("[tincture-probe] noise floor calibrated: 3 idle-volatile offset(s) over 20 "
                                        "scan(s). Mix a tear now."));
    world.set_tear_slots(0x40002AFD, 0);
    // Writes 70 consecutive words, of which the first three are the noisy offsets: 70 - 3 = 67
    // count as moved, 64 are listed and 3 are summed up in the last line.
    for (std::uint64_t i = 0; i < 70; ++i) poke(0x904 + 4 * i, 0xAB000000u + static_cast<std::uint32_t>(i));
    const auto lines = scan();
    ASSERT_EQ(lines.size(), 2u + 64u + 1u);
    EXPECT_EQ(lines[1], "[tincture-probe] 67 other dword(s) moved in the same window (3 suppressed as idle-volatile, "
                        "from 22 calibration scan(s)). ANY of these could be a coupled rep -- auto_equip needed FOUR.");
    EXPECT_EQ(lines[2], "[tincture-probe]   MOVED PlayerGameData+0x910 : 0x00000000 -> 0xab000003");
    // The last listed word is i = 66: 0x904 + 4 * 66 = 0xa0c, with the value 0xab000042.
    EXPECT_EQ(lines[65], "[tincture-probe]   MOVED PlayerGameData+0xa0c : 0x00000000 -> 0xab000042");
    EXPECT_EQ(lines[66], "[tincture-probe]   ... 3 more suppressed by MAX_REPORTED");
    // A slot event teaches the noise floor nothing.
    EXPECT_THAT(scan(), IsEmpty());
}

TEST_F(Tincture, TearValuesAppearChangeAndClear) {
    sim::GoodsRow tear;
    tear.goods_type = 10;
    tear.ref_id = 0;
    sim::GoodsRow not_a_tear = tear;
    not_a_tear.ref_id = 999999;
    params->load(sim::holder::EquipParamGoods,
                 sim::goods_table({tear.row(11004), tear.row(11005), not_a_tear.row(11006), sim::GoodsRow{}.row(4000)}));
    // Must be read before the item is placed: the count at this moment is the index the next item
    // gets, and the index is part of its handle.
    const std::uint32_t handle_11004 = 0x80000000u | mem::read<std::uint32_t>(pgd() + sim::pgd::kNormalCount);
    world.place_item(0x40002AFC, 1);
    world.place_item(ks_test::kHerb, 1);
    world.place_goods_list_item(0x8000ABCD, 0x40002AFD);
    world.place_goods_list_item(0x8000ABCE, 0x40002AFE);
    world.set_tear_slots(0x40002AFD, 0);

    // Two owned tears with three forms each (FullID, row and handle) make the six values. Item
    // 11006 is held too, but its row does not qualify as a tear.
    auto lines = scan();
    EXPECT_THAT(lines, ElementsAre(StartsWith("[tincture-probe] v2 armed."),
                                   "[tincture-probe] BASELINE: 1 tear-valued word(s) across 3 window(s); searching for 6 "
                                   "distinct value(s).",
                                   "[tincture-probe]   PlayerGameData+0x694 (= EquipGameData+0x3e4) = 0x40002afd -> row "
                                   "11005, FullID (plain) [near-duplicate row; TY catalog knows 11004]"));

    world.set_tear_slots(0x40002AFD, handle_11004);
    mem::write<std::uint32_t>(world.equip_magic_data() + 0x10, 11004);
    lines = scan();
    // The four lines are the slot event, the moved count and two APPEARED lines. The write into
    // EquipMagicData is found by the value search but does not count as a moved word.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "[tincture-probe] APPEARED EquipMagicData+0x10 = 0x00002afc -> row 11004, param row (plain)");
    EXPECT_EQ(lines[3], fmt::format("[tincture-probe] APPEARED PlayerGameData+0x698 (= EquipGameData+0x3e8) = {:#010x} "
                                    "-> row 11004, GAITEM HANDLE (refcounted)",
                                    handle_11004));

    // A count no list has: the goods list is skipped, so 11005 is no longer owned.
    mem::write<std::uint32_t>(mem::read_pointer(pgd() + 0x460), 0xFFFFFFFFu);
    world.set_tear_slots(0, handle_11004);
    lines = scan();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[tincture-probe] CLEARED  PlayerGameData+0x694 (= EquipGameData+0x3e4) = 0x40002afd -> no "
                        "longer an owned tear");

    // No tear held: no search, and the last hits stay for the next scan that finds tears.
    const std::uint32_t count = mem::read<std::uint32_t>(pgd() + sim::pgd::kNormalCount);
    // The goods list is still unreadable from the step above, so emptying the normal list leaves
    // no owned tear at all.
    poke(sim::pgd::kNormalCount, 0);
    mem::write<std::uint32_t>(world.equip_magic_data() + 0x10, 0);
    EXPECT_THAT(scan(), IsEmpty());
    poke(sim::pgd::kNormalCount, count);
    // The word was zeroed while the search was off and is reported one scan later. It is described
    // as row 11004 because that tear is owned again.
    EXPECT_THAT(scan(), ElementsAre("[tincture-probe] CLEARED  EquipMagicData+0x10 = 0x00002afc -> row 11004, param "
                                    "row (plain)"));

    // Without `EquipMagicData` the other two windows are still searched.
    mem::write<std::uint64_t>(pgd() + 0x530, 0);
    world.set_tear_slots(handle_11004, handle_11004);
    lines = scan();
    // The pointer's two words moved with the slots.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].substr(0, 44), "[tincture-probe] 2 other dword(s) moved in t");
    // Only slot A is new here. Slot B already held the same handle, so it gives no second APPEARED
    // line.
    EXPECT_THAT(lines[4], StartsWith("[tincture-probe] APPEARED PlayerGameData+0x694 (= EquipGameData+0x3e4) = "));
}

}  // namespace tincture_probe_test
