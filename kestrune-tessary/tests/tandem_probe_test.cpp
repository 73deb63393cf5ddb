/*
 * Drives the tandem probe through its two outputs: a one-shot report from probe, and a trace whose
 * trace_stop lists what changed since trace_start. The fixture supplies what the probe reads: a
 * chosen module list, simulated flag blocks and a player region. Flags written through
 * ef::set_flag reach the trace as client writes, while flags->set changes the same flags without
 * being recorded, and the tags in the trace rest on that difference. The trace state is not part
 * of the fixture object, so it is reset before and after each test.
 */
#include "kestrune_tessary/integrations/tandem_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/runtime/version.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "platform/os/modules.hpp"

namespace tandem_probe_test {

namespace tp = kestrune_tessary::tandem_probe;
namespace ef = kestrune_tessary::event_flags;
namespace sim = platform::host::sim;
namespace os = platform::os;
using ::testing::ElementsAre;

// A process whose module list is the test's choice, or cannot be read at all.
class ListedModules final : public os::ModuleSystem {
public:
    std::vector<std::string> paths;
    bool fails = false;

    // Returns the full number of paths even when room is shorter, so a caller can tell that its
    // buffer was too small. Handles start at 0x1000 and are never zero: two paths get 0x1000 and
    // 0x2000.
    std::expected<std::size_t, os::SystemError> enumerate(std::span<os::ModuleHandle> room) override {
        if (fails) return std::unexpected(os::SystemError{5, "Access is denied."});
        for (std::size_t i = 0; i < paths.size() && i < room.size(); ++i) room[i] = {0x1000 * (i + 1)};
        return paths.size();
    }
    std::expected<os::FileNameRead, os::SystemError> file_name(os::ModuleHandle module,
                                                               std::span<char16_t> buffer) override {
        // Undoes the numbering of enumerate: 0x2000 / 0x1000 - 1 = 1. A handle below 0x1000 wraps
        // to a huge index, which the bound check below turns into an error.
        const std::size_t i = module.value / 0x1000 - 1;
        if (i >= paths.size()) return std::unexpected(os::SystemError{2, "no such module"});
        const std::u16string path = os::to_utf16(paths[i]);
        const std::size_t n = std::min(path.size(), buffer.size());
        std::copy_n(path.begin(), n, buffer.begin());
        // The second value is true on an exact fit as well. The 16 characters of the game.exe path
        // give {16, true} in a buffer of 16 and {16, false} in one of 17, which leaves room for a
        // terminator.
        return os::FileNameRead{n, path.size() >= buffer.size()};
    }
    std::expected<os::ModuleHandle, os::SystemError> own_module() override { return os::ModuleHandle{0x1000}; }
};

class TandemProbe : public ks_test::HookSim {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // Blocks of every watched flag: 118/300/302, 9116/9130/9412/9413 and the arena flag.
        flags.emplace(host, std::vector<sim::FlagBlock>{{0}, {9}, {1252380}});
        modules.paths = {"C:\\Game\\game.exe", "C:\\Game\\ks_tessary.dll"};
        // The module system is installed as a pointer to a member of this object, so TearDown has
        // to take it out again before the object dies.
        os::set_module_system(&modules);
        tp::test_support::reset_trace();
        world.move_to(1002000, 10, 2);
    }
    void TearDown() override {
        tp::test_support::reset_trace();
        os::set_module_system(nullptr);
        HookSim::TearDown();
    }
    // Gives the first match, or an empty string when no line has the prefix, so a missing line
    // shows up as a failed comparison.
    static std::string line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
        for (const auto& l : lines) {
            if (l.starts_with(prefix)) return l;
        }
        return {};
    }

    ListedModules modules;
};

// An id outside the watched set still formats, under the name unknown. The pairs go in as 9413,
// 118 and come out in ascending id order.
TEST(TandemFlagText, NamesIdsAndValues) {
    EXPECT_EQ(tp::fmt_flag_value(300, true), "capital_world_burn(300)=true");
    EXPECT_EQ(tp::fmt_flag_value(1252380800u, false), "velkor_arena_defeat(1252380800)=false");
    EXPECT_EQ(tp::fmt_flag_value(301, true), "unknown(301)=true");
    EXPECT_THAT(tp::collect_flag_lines({{9413, false}, {118, true}}),
                ElementsAre("capital_burn_done(118)=true", "velkor_festival_over(9413)=false"));
}

TEST_F(TandemProbe, ReadinessReportLinesInOrder) {
    // One watched flag is set so that the flags line has to show a value really read: 9412 is the
    // single true among eight.
    flags->set(9412, true);
    const auto lines = tp::probe(false);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "=== TANDEM PROBE START ===");
    EXPECT_EQ(lines[1], "client: " + kestrune_tessary::runtime::client_version_text());
    // This test does not choose how the mod directory was resolved, so any of the three loader
    // texts is accepted.
    EXPECT_THAT(lines[2], ::testing::AnyOf("loader: mh3 (mh3_mod_host.dll present)",
                                           "loader: non-mh3 (ModWeaver2 or a host randomizer); using this DLL's own "
                                           "directory",
                                           "loader: unknown (mod directory never resolved)"));
    EXPECT_EQ(lines[3], "kssc.dll: NOT FOUND");
    EXPECT_EQ(lines[4], "AddItem hook: NOT READY");
    EXPECT_EQ(lines[5], "supported shape: HOST ONLY; ONE TY SLOT; guests do not run the TY client");
    EXPECT_EQ(lines[6], "play_region: Some(1002000)");
    EXPECT_EQ(lines[7],
              "flags: capital_burn_done(118)=false capital_world_burn(300)=false capital_pre_burn(302)=false "
              "capital_selector(9116)=false velkor_global_defeat(9130)=false velkor_afterglow(9412)=true "
              "velkor_festival_over(9413)=false velkor_arena_defeat(1252380800)=false");
    // The mod check comes first: absent mod and missing hook say the mod is not loaded.
    EXPECT_EQ(lines[8], "result: BLOCKED: kssc.dll is not loaded in this process");
    EXPECT_EQ(lines[9], "attach the current tessary-*.log to ks-tessary#488");
    EXPECT_EQ(lines[10], "=== TANDEM PROBE END ===");
}

// File names match without regard to case and after either kind of slash. A module list that
// cannot be read gives the status UNKNOWN but the same verdict as an absent mod, even with the
// hook ready.
TEST_F(TandemProbe, CoopModStatusAndVerdict) {
    struct Case {
        std::vector<std::string> extra;
        bool fails;
        bool hook;
        const char* status;
        const char* result;
    };
    const std::vector<Case> cases{
        {{"C:\\Game\\mods\\KSSC.DLL"}, false, true, "kssc.dll: LOADED (C:\\Game\\mods\\KSSC.DLL)",
         "result: PASS_TO_CONTINUE"},
        {{"/opt/game/kssc.dll"}, false, false, "kssc.dll: LOADED (/opt/game/kssc.dll)",
         "result: BLOCKED: AddItem hook is not ready; inspect the earlier install error"},
        // Only the file name counts, and only the whole of it.
        {{"C:\\kssc.dll\\other.dll", "C:\\Game\\xkssc.dll"}, false, true, "kssc.dll: NOT FOUND",
         "result: BLOCKED: kssc.dll is not loaded in this process"},
        {{}, true, true, "kssc.dll: UNKNOWN (Access is denied. (os error 5))",
         "result: BLOCKED: kssc.dll is not loaded in this process"},
    };
    for (const auto& c : cases) {
        ListedModules listed;
        listed.paths = modules.paths;
        for (const auto& p : c.extra) listed.paths.push_back(p);
        listed.fails = c.fails;
        // listed lives for one round of the loop, so the fixture's own list goes back in right
        // after the probe.
        os::set_module_system(&listed);
        const auto lines = tp::probe(c.hook);
        os::set_module_system(&modules);
        EXPECT_EQ(line_starting(lines, "kssc.dll: "), c.status);
        EXPECT_EQ(line_starting(lines, "result: "), c.result);
        EXPECT_EQ(line_starting(lines, "AddItem hook: "), c.hook ? "AddItem hook: READY" : "AddItem hook: NOT READY");
    }
}

TEST_F(TandemProbe, WithoutAPlayerTheRegionIsNone) {
    world.leave_world();
    EXPECT_EQ(line_starting(tp::probe(true), "play_region: "), "play_region: None");
}

TEST_F(TandemProbe, StopWithoutStartGivesOneLine) {
    EXPECT_THAT(tp::trace_stop(), ElementsAre("tandem trace is not running; use !tandemprobe start"));
    // A write with no trace running is not kept for a later trace.
    ef::set_flag(300, true);
    // Starts and stops at once, so an attempt listed here could only be the write made before the
    // start.
    tp::trace_start();
    const auto lines = tp::trace_stop();
    EXPECT_EQ(line_starting(lines, "TY flag-write attempts"), "TY flag-write attempts while tracing: none");
    EXPECT_THAT(tp::trace_stop(), ElementsAre("tandem trace is not running; use !tandemprobe start"));
}

TEST_F(TandemProbe, TraceTagsClientWritesAndOutsideFlips) {
    // Set before the start so that the snapshot holds true and the later write of false counts as
    // a change.
    flags->set(9413, true);
    EXPECT_THAT(tp::trace_start(),
                ElementsAre("=== TANDEM TRACE START ===",
                            "watching capital and Velkor/festival flags; diagnostic only, no probe writes",
                            "play the requested test, then run !tandemprobe stop"));
    ASSERT_TRUE(ef::set_flag(300, true));        // the client's write that changed the flag
    flags->set(9412, true);                      // flipped by someone else
    ASSERT_TRUE(ef::set_flag(302, false));       // a write that left the value as it was
    ASSERT_TRUE(ef::set_flag(118, false));       // only a write of false, then an outside flip to true
    flags->set(118, true);
    ASSERT_TRUE(ef::set_flag(5000, true));       // not a watched flag, still an attempt
    ASSERT_TRUE(ef::set_flag(9413, false));      // true -> false by the client
    world.move_to(3002000, 60, 42);

    // The TY-WROTE tag needs a client write of the value the flag ended with. Flag 118 had a
    // client write too, but of false, so its flip to true counts as external. 302 did not change
    // and 5000 is not watched, so both appear among the attempts alone. Changes are sorted by id,
    // while attempts stay in write order.
    EXPECT_THAT(tp::trace_stop(),
                ElementsAre("=== TANDEM TRACE STOP ===", "play_region: Some(1002000) -> Some(3002000)",
                            "flag capital_burn_done(118): false -> true [OBSERVED-EXTERNAL]",
                            "flag capital_world_burn(300): false -> true [TY-WROTE]",
                            "flag velkor_afterglow(9412): false -> true [OBSERVED-EXTERNAL]",
                            "flag velkor_festival_over(9413): true -> false [TY-WROTE]",
                            "TY flag-write attempts while tracing: [(300, true), (302, false), (118, false), "
                            "(5000, true), (9413, false)]",
                            "attach the current tessary-*.log to ks-tessary#488", "=== TANDEM TRACE END ==="));
}

TEST_F(TandemProbe, ASecondStartRestartsFromANewSnapshot) {
    tp::trace_start();
    ASSERT_TRUE(ef::set_flag(300, true));
    // Starting again drops the recorded attempt and takes the snapshot with 300 already true, so
    // the stop finds neither a change nor a write.
    tp::trace_start();
    world.leave_world();
    const auto lines = tp::trace_stop();
    EXPECT_THAT(lines, ::testing::Contains("flag changes: none"));
    EXPECT_THAT(lines, ::testing::Contains("TY flag-write attempts while tracing: none"));
    EXPECT_THAT(lines, ::testing::Contains("play_region: Some(1002000) -> None"));
}

TEST_F(TandemProbe, WritesFromAnotherThreadAreAllRecorded) {
    tp::trace_start();
    std::thread writer([] {
        for (int i = 0; i < 200; ++i) tp::record_flag_write(9116, (i % 2) == 0);
    });
    for (int i = 0; i < 200; ++i) tp::record_flag_write(9130, true);
    // The writer has to finish before trace_stop, or its late writes would fall outside the trace
    // and the count would vary.
    writer.join();
    const std::string attempts = line_starting(tp::trace_stop(), "TY flag-write attempts");
    std::size_t pairs = 0;
    // Each recorded pair prints one opening parenthesis and the text before the list has none, so
    // this counts the writes: 200 from each thread, 400 in all.
    for (std::size_t at = attempts.find('('); at != std::string::npos; at = attempts.find('(', at + 1)) ++pairs;
    EXPECT_EQ(pairs, 400u);
}

}  // namespace tandem_probe_test
