// The hover probe against the simulated game: the lookup detour on the game's own message
// lookup, the per-frame lines while a shop is open, and the install's failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmg_sim_fixture.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/builds.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace hover_probe_test {

namespace sim = platform::host::sim;
namespace hp = kestrune_tessary::hover_probe;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands for another tool's replacement of the lookup. Only its address matters: it is patched
// over the entry before the probe tries to install.
std::uint64_t foreign_lookup(std::uintptr_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }

// Lets the probe hook the simulated game's message lookup and then plays shop frames: a test makes
// lookups, calls log_frame to end the frame, and compares the captured lines. Recording needs both
// an installed hook and start_recording, and the probe switch must be on before install is called.
class HoverProbe : public ::testing::Test {
protected:
    HoverProbe() : messages(host), world(host) {}

    void SetUp() override {
        ::unsetenv("KS_HOVER_PROBE");
        // The hook's single install attempt and the message state outlast a test, so both are
        // reset here and again in TearDown.
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::fmg_inject::test_support::reset_process_state();
        host.install();
        messages.load(10, ks_test::vanilla_names());
        messages.load(20, ks_test::vanilla_captions());
        messages.load(24, ks_test::vanilla_captions());
        messages.load(40, ks_test::vanilla_captions());
        world.load_character();
    }
    void TearDown() override {
        // The probe switch is process-wide; clearing it keeps a test that turned it on from
        // affecting the next.
        shared::probes::set_from_config({});
        kestrune_tessary::detour::test_support::reset_process_state();
        kestrune_tessary::fmg_inject::test_support::reset_process_state();
    }

    static void probe_on() { shared::probes::set_from_config({{"hover", true}}); }
    // Creating a detour takes this absolute address, while the host's slot table is indexed by the
    // offset from lookup_rva.
    std::uintptr_t lookup_entry() const {
        return host.image_base() + sim::build_info(*host.build()).addresses.search_string_table;
    }
    std::uint64_t lookup_rva() const { return sim::build_info(*host.build()).addresses.search_string_table; }

    // Declared first because messages and world are constructed from it, and members are built in
    // declaration order.
    sim::SimHost host;
    sim::MessageRepository messages;
    sim::SimWorld world;
};

TEST_F(HoverProbe, OffItInstallsNothingAndTheLookupsAreUntouched) {
    const std::uintptr_t native = host.function_slot(lookup_rva());
    ks_base::log::Capture log;
    for (int i = 0; i < 3; ++i) hp::install();
    EXPECT_EQ(host.function_slot(lookup_rva()), native);
    EXPECT_FALSE(hp::test_support::hook_active());
    // Without the hook nothing could be recorded, so the request is turned down.
    EXPECT_FALSE(hp::start_recording(1, 2));
    EXPECT_EQ(messages.lookup(10, 100), u"Goods 100");
    hp::log_frame();
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(HoverProbe, OnItLogsTheFramesOfAnOpenShopAndTheCursorsSelection) {
    probe_on();
    ks_base::log::Capture log;
    hp::install();
    // Repeating the install is harmless: the ACTIVE line is still counted once.
    hp::install();
    EXPECT_TRUE(hp::test_support::hook_active());
    EXPECT_EQ(log.count("hover-probe: lookup hook ACTIVE -- goods-category lookups are logged while a shop is open."), 1u);
    // What the game shows is what the host returns.
    EXPECT_EQ(messages.lookup(10, 101), u"Goods 101");

    // No shop open yet: nothing recorded, nothing logged.
    log.clear();
    // The hook is active and sees this lookup, but drops it because no recording has started.
    messages.lookup(10, 100);
    hp::log_frame();
    EXPECT_THAT(log.messages(), IsEmpty());

    // The low 28 bits hold the row, so this word is logged as Some(16).
    world.set_selected_goods(0x40000010);
    EXPECT_TRUE(hp::start_recording(5, 9));
    auto frame = [&] {
        // Categories are mixed on purpose: the line groups them as 10, 20, 24, keeps arrival order
        // within each group, and leaves out category 40.
        for (auto [c, id] : {std::pair{10u, 100u}, {40u, 100u}, {24u, 100u}, {10u, 101u}, {20u, 150u}}) messages.lookup(c, id);
        hp::log_frame();
    };
    frame();
    frame();  // the same sequence again: no lookup line
    // The lookups repeat and only the selection changes, so frame 3 logs the selection line alone.
    world.set_selected_goods(0xA0000001);
    frame();
    world.set_selected_goods(0x30000001);  // None again: no line
    frame();
    // An empty frame differs from the previous list, so it gets a line. Frame 4 logged nothing but
    // was still counted, which makes this one frame 5.
    hp::log_frame();  // a frame without lookups
    EXPECT_THAT(log.messages(Level::Info),
                ElementsAre("hover-probe: SHOP OPEN over rows 5..=9 -- cursor trace starts",
                            "hover-probe: frame 1: 10:[100,101] 20:[150] 24:[100]",
                            "hover-probe: frame 1: selected_goods_item = Some(16)",
                            "hover-probe: frame 3: selected_goods_item = None",
                            "hover-probe: frame 5: <no goods lookups>"));

    // A world entry stops the recording until a shop opens again.
    hp::reset_frame();
    log.clear();
    frame();
    EXPECT_THAT(log.messages(), IsEmpty());
    // The opening clears the previous list: the same sequence is logged again.
    hp::start_recording(5, 9);
    // Logged as frame 6: the count goes on from 5 across the reopening, and the frame played while
    // recording was stopped did not count.
    frame();
    EXPECT_TRUE(log.contains("hover-probe: frame 6: 10:[100,101] 20:[150] 24:[100]"));
}

TEST_F(HoverProbe, AFrameOverTheCapLogsTheFirst8192AndCountsTheRest) {
    probe_on();
    hp::install();
    hp::start_recording(0, 1);
    // Starts after start_recording, so the SHOP OPEN line is not captured and the first entry is
    // the frame line.
    ks_base::log::Capture log;
    // Ids cycle through 100 to 179. Repeats are kept as separate entries, so all 8200 lookups
    // count towards the cap.
    for (std::uint32_t i = 0; i < 8200; ++i) messages.lookup(10, 100 + i % 80);
    hp::log_frame();
    const auto infos = log.messages(Level::Info);
    ASSERT_FALSE(infos.empty());
    const std::string prefix = "hover-probe: frame 1: 10:[";
    ASSERT_EQ(infos[0].rfind(prefix, 0), 0u);
    // 8192 entries are joined by 8191 commas, and the prefix contains none. The other 8200 - 8192
    // = 8 appear in the warning.
    EXPECT_EQ(std::count(infos[0].begin(), infos[0].end(), ','), 8191);
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("hover-probe: frame 1: dropped 8 lookup(s) past the 8192-entry frame cap -- the sequence "
                            "above is truncated"));
    // The next frame starts from an empty buffer and no overflow.
    log.clear();
    messages.lookup(10, 100);
    hp::log_frame();
    EXPECT_TRUE(log.contains("hover-probe: frame 2: 10:[100]"));
    EXPECT_THAT(log.messages(Level::Warn), IsEmpty());
}

TEST_F(HoverProbe, AnInstallThatFailsWarnsOnceAndLeavesTheGameUnhooked) {
    // arrange breaks one stage of the install; warning is the start of the message expected for
    // it.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"not built", [&] { host.refuse_next_detour("no trampoline room"); },
         "hover-probe: INACTIVE -- the detour facility could not build the lookup detour: no trampoline room"},
        {"not enabled", [&] { host.refuse_next_enable("pages locked"); },
         "hover-probe: INACTIVE -- enabling the lookup detour failed: pages locked"},
        // Last: the other probe's hook stays on the host.
        {"unverified",
         [&] {
             // An enabled detour already sits on the entry, so the probe's check of the function
             // fails and it must not patch over it.
             auto other = host.create_detour(lookup_entry(), platform::host::code_address(&foreign_lookup));
             ASSERT_TRUE(other && (*other)->enable());
         },
         "hover-probe: INACTIVE -- SearchStringTable did not verify ("},
    };
    probe_on();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed install is not retried, so each case needs a fresh attempt. The probe switch
        // set before the loop survives this reset.
        kestrune_tessary::detour::test_support::reset_process_state();
        c.arrange();
        // Read after arrange, because in the last case the slot to be preserved is no longer the
        // native function.
        const std::uintptr_t arranged = host.function_slot(lookup_rva());
        ks_base::log::Capture log;
        for (int i = 0; i < 3; ++i) hp::install();
        const auto warns = log.messages(Level::Warn);
        ASSERT_EQ(warns.size(), 1u);
        // Compares the start only, since the last case's message continues with details that are
        // not fixed here.
        EXPECT_EQ(warns[0].rfind(c.warning, 0), 0u) << warns[0];
        EXPECT_FALSE(hp::test_support::hook_active());
        EXPECT_FALSE(hp::start_recording(0, 1));
        EXPECT_EQ(host.function_slot(lookup_rva()), arranged);
    }
}

// Needs no simulated game: both functions work on their arguments alone.
TEST(HoverProbeSelection, TheWordNamesAGoodsRowOnlyUnderTheItemCategories) {
    // The top four bits decide: 4, 0 and 8 are accepted here, and the remaining 28 bits are the
    // row, so 0x40000010 gives 16.
    EXPECT_EQ(hp::selected_goods(0x40000010), 16u);
    EXPECT_EQ(hp::selected_goods(0x00000005), 5u);
    // The largest row the word can carry, with all 28 low bits set.
    EXPECT_EQ(hp::selected_goods(0x8FFFFFFF), 0x0FFFFFFFu);
    EXPECT_EQ(hp::selected_goods(0xA0000001), std::nullopt);
    EXPECT_EQ(hp::selected_goods(0x30000001), std::nullopt);
    EXPECT_EQ(hp::selected_goods(0x90000000), std::nullopt);
    EXPECT_EQ(hp::selected_goods(0xFFFFFFFF), std::nullopt);
    // Keeps the ids of the requested category in their order of arrival; the lookup in category 24
    // is dropped.
    EXPECT_EQ(hp::collect_frame_lookups({{10, 1}, {24, 2}, {10, 3}}, 10), (std::vector<std::string>{"1", "3"}));
}

}  // namespace hover_probe_test
