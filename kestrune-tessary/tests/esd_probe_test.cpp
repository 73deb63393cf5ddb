// The talk-command detour on the simulated host's talk scripts: commands issued on the
// talk-script thread pass through the detour before the host's own handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmg_sim_fixture.hpp"
#include "kestrune_tessary/checks/esd_probe.hpp"
#include "kestrune_tessary/checks/hover_probe.hpp"
#include "kestrune_tessary/host/test_support.hpp"
#include "platform/host/sim/sim_host.hpp"
#include "platform/host/sim/talk.hpp"
#include "platform/host/sim/world.hpp"
#include "ks_base/log.hpp"
#include "shared/probes.hpp"

namespace esd_probe_test {

namespace sim = platform::host::sim;
namespace esd = kestrune_tessary::esd_probe;
using ks_base::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Installs the detour on a simulated host, with the shop features replaced by recorders, so that a
// test can see which were called, in what order and whether before the host. Tests call install()
// themselves, since some must change the receivers, the environment or the host first.
class TalkDetour : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("KS_ESD_PROBE");
        host.install();
        esd::test_support::reset();
        esd::test_support::set_receivers(recording_receivers());
    }
    void TearDown() override {
        esd::test_support::reset();
        ::unsetenv("KS_ESD_PROBE");
        // The host is a member and dies with the fixture, so it is taken out of the global slot
        // first.
        platform::host::install(nullptr);
    }

    // Each receiver notes its name, its arguments and whether the host had run yet.
    esd::ShopOpenReceivers recording_receivers() {
        // Builds a recorder that carries its own name. The number after host-ran is how many
        // commands the host had handled at that moment, so 0 during the first command proves the
        // receiver ran ahead of it. The lock is there because commands arrive on the talk-script
        // thread while the test reads from its own.
        auto note = [this](const char* name) {
            return [this, name](std::int32_t start, std::int32_t end) {
                std::lock_guard l(mutex);
                calls.push_back(fmt::format("{} {} {} host-ran={}", name, start, end, talk.handled().size()));
            };
        };
        // The order is hints, bells, hover, preview. Only the hover receiver returns a value,
        // which the test chooses through hover_active.
        return {note("hints"), note("bells"),
                [this](std::int32_t, std::int32_t) {
                    std::lock_guard l(mutex);
                    calls.push_back("hover");
                    return hover_active;
                },
                note("preview")};
    }

    // Declaration order matters: the world is built on the host and the talks on the world, and
    // they are destroyed in reverse.
    sim::SimHost host;
    sim::SimWorld world{host};
    sim::SimTalk talk{world};
    ks_base::log::Capture log;
    std::mutex mutex;
    std::vector<std::string> calls;
    bool hover_active = false;
};

TEST_F(TalkDetour, AShopOpenReachesTheShopFeaturesInOrderBeforeTheHostWhoseResultPassesBack) {
    esd::install();
    EXPECT_THAT(log.messages(), ElementsAre("ESD talk hook ACTIVE -- shop auto-hints armed on command 22 (the regular "
                                            "buy menu). Grep for 'shop-hints:'."));
    EXPECT_FALSE(esd::hook_failed());
    // A second install is a no-op; it neither hooks again nor repeats the line.
    esd::install();
    EXPECT_EQ(log.messages().size(), 1u);

    // The host's answer and the hover step's answer are set to opposite values, so the false that
    // comes back can only be the host's.
    talk.set_result(false);
    hover_active = true;
    EXPECT_FALSE(talk.open_shop(100500, 100524, 3000));
    EXPECT_THAT(calls, ElementsAre("hints 100500 100524 host-ran=0", "bells 100500 100524 host-ran=0", "hover",
                                   "preview 100500 100524 host-ran=0"));
    ASSERT_EQ(talk.handled().size(), 1u);
    EXPECT_EQ(talk.handled()[0].talk_id, 3000u);

    // Four argument slots are recorded; the two that this command did not fill read 0.
    esd::LastTalkCommand expected{true, 3000, 22, {100500, 100524, 0, 0}};
    EXPECT_EQ(esd::last_talk_command(), expected);
    EXPECT_EQ(esd::test_support::last_shop_open(), (esd::ShopOpenSpan{100500, 100524}));
    EXPECT_EQ(esd::command_count(), 1u);

    talk.set_result(true);
    hover_active = false;
    calls.clear();
    log.clear();
    EXPECT_TRUE(talk.open_shop(100600, 100601));
    // The 1 counts the earlier shop open. The host had not yet handled this one, so the features
    // still came first.
    EXPECT_THAT(calls, ElementsAre("hints 100600 100601 host-ran=1", "bells 100600 100601 host-ran=1", "hover",
                                   "preview 100600 100601 host-ran=1"));
    EXPECT_THAT(log.messages(), IsEmpty());
}

// The quiet poll reaches the host like any other command but leaves the count, the stamp and the
// last recorded command untouched.
TEST_F(TalkDetour, RecordsEveryCommandButTheQuietPollWithItsStampOnTheHostClock) {
    esd::install();
    EXPECT_EQ(esd::last_command_stamp(), 0u);
    EXPECT_FALSE(esd::last_talk_command().present);

    const auto base = esd::ms_since_base();
    host.fake_clock().advance(std::chrono::milliseconds(250));
    talk.command(1, std::int32_t{119}, {std::int32_t{1999}});
    EXPECT_EQ(esd::command_count(), 1u);
    // The stamp is the elapsed milliseconds plus one, which keeps 0 free to mean that no command
    // has been seen, even for a command at time zero.
    EXPECT_EQ(esd::last_command_stamp(), base + 250 + 1);

    host.fake_clock().advance(std::chrono::milliseconds(100));
    // Command 119 was recorded with 1999 and is skipped with 2000, so the command number alone
    // does not make it the poll. Had it been recorded, the stamp would be base + 351.
    talk.command(1, std::int32_t{119}, {std::int32_t{2000}, std::int32_t{5}});
    EXPECT_EQ(esd::command_count(), 1u);
    EXPECT_EQ(esd::last_command_stamp(), base + 251);
    EXPECT_EQ(esd::last_talk_command().args[0], 1999);
    EXPECT_EQ(talk.handled().size(), 2u);  // the host saw both
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(TalkDetour, ArgumentsConvertToSigned32BitNumbers) {
    esd::install();
    // Floats are cut towards zero, so 5.9 gives 5 and -3.7 gives -3. Too large a value stops at
    // the limit, and NaN and text give 0. A plain C++ cast of 1e10 or NaN to an integer would be
    // undefined. The fifth argument has no slot and is dropped.
    talk.command(7, 5.9f, {1e10f, std::numeric_limits<float>::quiet_NaN(), std::string("menu"), -3.7f, std::int32_t{9}});
    const esd::LastTalkCommand expected{true, 7, 5, {2147483647, 0, 0, -3}};
    EXPECT_EQ(esd::last_talk_command(), expected);

    EXPECT_EQ(esd::as_i32(esd::Float32{-1e10f}), std::numeric_limits<std::int32_t>::min());
    // The log form shows the value as it came, with its type and before any conversion, and
    // escapes quotes inside text.
    EXPECT_EQ(esd::written(esd::Float32{2.5f}), "Float32(2.5)");
    EXPECT_EQ(esd::written(esd::Int32{-4}), "Int32(-4)");
    EXPECT_EQ(esd::written(esd::String{"a\"b"}), "String(\"a\\\"b\")");
}

// Command 22 needs a first and a last row. With only one, no receiver is called and no span is
// stored, rather than a made-up end being passed on.
TEST_F(TalkDetour, AShopOpenWithoutARowRangeWarnsAndTheHostStillOpensItsMenu) {
    esd::install();
    log.clear();
    EXPECT_TRUE(talk.command(1, std::int32_t{22}, {std::int32_t{100500}}));
    EXPECT_THAT(log.messages(Level::Warn),
                ElementsAre("shop-hints: command 22 fired with 1 argument(s), expected a row range -- nothing hinted for "
                            "this open"));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_FALSE(esd::test_support::last_shop_open().has_value());
    EXPECT_EQ(talk.handled().size(), 1u);
}

// Each feature is guarded by itself: the hints step throws, yet bells, hover and preview follow in
// their usual order and the exception never reaches the host's call.
TEST_F(TalkDetour, AThrowingShopFeatureIsLoggedAndTheOthersAndTheHostStillRun) {
    auto receivers = recording_receivers();
    receivers.shop_hints = [](std::int32_t, std::int32_t) { throw std::runtime_error("shelf table torn"); };
    esd::test_support::set_receivers(receivers);
    esd::install();
    log.clear();
    EXPECT_TRUE(talk.open_shop(1, 2));
    EXPECT_THAT(log.messages(Level::Error),
                ElementsAre("esd: the shop hints step of a shop open failed (shelf table torn); the talk command still "
                            "runs"));
    EXPECT_THAT(calls, ElementsAre("bells 1 2 host-ran=0", "hover", "preview 1 2 host-ran=0"));
    EXPECT_EQ(talk.handled().size(), 1u);
}

// With both addresses zero the detour has nothing to read, so it counts and logs nothing and hands
// back the host's own answer.
TEST_F(TalkDetour, NullRecordsGoStraightToTheHost) {
    esd::install();
    EXPECT_FALSE(talk.raw_call(0, 0));
    EXPECT_EQ(esd::command_count(), 0u);
    EXPECT_THAT(log.messages(Level::Warn), IsEmpty());
}

// A hook that cannot be placed must cost only the shop features. The reason goes into a single
// line, hook_failed() turns true, and talks run through the host's handler as if there were no
// detour.
TEST_F(TalkDetour, ARefusedDetourLeavesItsLineAndFlagWhileTalksStillRun) {
    struct Case {
        const char* name;
        std::function<void(sim::SimHost&, sim::SimTalk&)> refuse;
        const char* line;
    };
    // The refusals strike at different steps. An unknown handler is reported as a failed build,
    // like a refused detour, while a refused enable has wording of its own.
    const std::vector<Case> cases{
        {"build", [](sim::SimHost& h, sim::SimTalk&) { h.refuse_next_detour("out of trampolines"); },
         "SHOP HINTS INACTIVE: the ESD talk detour could not be built: out of trampolines"},
        {"enable", [](sim::SimHost& h, sim::SimTalk&) { h.refuse_next_enable("page is read-only"); },
         "SHOP HINTS INACTIVE: enabling the ESD talk detour failed: page is read-only"},
        {"binding", [](sim::SimHost&, sim::SimTalk& t) { t.set_binding_known(false); },
         "SHOP HINTS INACTIVE: the ESD talk detour could not be built: no talk-command handler is known for this host "
         "build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimHost fresh;
        fresh.install();
        sim::SimWorld fresh_world(fresh);
        sim::SimTalk fresh_talk(fresh_world);
        // An earlier pass has already gone through install(), so without a reset the next call
        // would not try again on the new host.
        esd::test_support::reset();
        // The refusal has to be in place before install(), which is the call that meets it.
        c.refuse(fresh, fresh_talk);
        log.clear();
        esd::install();
        EXPECT_THAT(log.messages(), ElementsAre(c.line));
        EXPECT_TRUE(esd::hook_failed());
        EXPECT_TRUE(fresh_talk.open_shop(1, 2));
        EXPECT_EQ(fresh_talk.handled().size(), 1u);
        EXPECT_FALSE(esd::last_talk_command().present);
        EXPECT_EQ(esd::last_command_stamp(), 0u);
    }
    // The last pass's host was installed globally and is destroyed by now, so the fixture's own
    // goes back in before the teardown uses it.
    host.install();
}

TEST_F(TalkDetour, TheEnumerationLogsShopOpensAlwaysAndOtherPairsOnceUpToItsCapacity) {
    ::setenv("KS_ESD_PROBE", "1", 1);
    esd::install();
    EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("ESD talk hook ACTIVE"),
                                            "ESD command enumeration ACTIVE (via env KS_ESD_PROBE) -- logging every ESD "
                                            "talk command once per (talk_id, event_id), and EVERY shop open (id 22 buy / "
                                            "46 sell) with its arguments. Grep for 'esd:'."));
    log.clear();
    // Fourteen numbers and one text make fifteen arguments. Twelve are written out and the rest
    // become "3 more".
    std::vector<sim::SimTalk::Arg> many;
    for (std::int32_t i = 0; i < 14; ++i) many.push_back(i);
    many.push_back(std::string("x"));
    talk.command(500, std::int32_t{7}, many);
    // The same talk and command again, with other arguments: the pair is already known, so no line
    // appears.
    talk.command(500, std::int32_t{7}, {});
    talk.command(500, std::int32_t{22}, {std::int32_t{1}, 0.5f});
    talk.command(500, std::int32_t{22}, {std::int32_t{1}, 0.5f});
    EXPECT_THAT(log.messages(),
                ElementsAre("esd: talk 500 cmd 7 args [Int32(0), Int32(1), Int32(2), Int32(3), Int32(4), Int32(5), "
                            "Int32(6), Int32(7), Int32(8), Int32(9), Int32(10), Int32(11), ... (3 more)] (first sighting)",
                            "esd: SHOP talk 500 cmd 22 args [Int32(1), Float32(0.5)]",
                            "esd: SHOP talk 500 cmd 22 args [Int32(1), Float32(0.5)]"));

    // The set holds 512 pairs; the 513th distinct pair is only counted.
    for (std::uint32_t t = 0; t < 510; ++t) talk.command(t, std::int32_t{8}, {});
    // Talk 500 holds two places, for commands 7 and 22, and the loop adds 510 more with command 8:
    // 2 + 510 = 512. Shop opens take a place too, although they are logged regardless.
    log.clear();
    talk.command(9000, std::int32_t{8}, {std::string("late")});
    EXPECT_THAT(log.messages(), IsEmpty());
    EXPECT_EQ(esd::test_support::overflow_count(), 1u);
    // A full set does not silence shop opens, since their line never depends on the pair being
    // new.
    talk.command(9000, std::int32_t{46}, {std::string("sell")});
    EXPECT_THAT(log.messages(), ElementsAre("esd: SHOP talk 9000 cmd 46 args [String(\"sell\")]"));
}

// The shop open's hover step is the hover probe's own: once its lookup hook is active, a buy
// menu starts the cursor trace.
TEST_F(TalkDetour, AShopOpenStartsTheHoverProbesTraceWhenItsHookIsActive) {
    namespace hp = kestrune_tessary::hover_probe;
    // This test uses the real hover step, which brings in state of the detour, message and hover
    // code that the fixture does not reset. It is cleared here and again at the end.
    kestrune_tessary::detour::test_support::reset_process_state();
    kestrune_tessary::fmg_inject::test_support::reset_process_state();
    hp::test_support::reset();
    sim::MessageRepository messages(host);
    messages.load(10, ks_test::vanilla_names());
    // Replaces the recorders with the features' own receivers, so the open goes all the way to the
    // hover probe.
    esd::test_support::restore_receivers();
    esd::install();

    // Off, the step answers that nothing started.
    EXPECT_TRUE(talk.open_shop(100500, 100524));
    EXPECT_FALSE(hp::test_support::recording());

    shared::probes::set_from_config({{"hover", true}});
    hp::install();
    ASSERT_TRUE(hp::test_support::hook_active());
    log.clear();
    EXPECT_TRUE(talk.open_shop(100500, 100524));
    EXPECT_TRUE(hp::test_support::recording());
    EXPECT_EQ(log.count("hover-probe: SHOP OPEN over rows 100500..=100524 -- cursor trace starts"), 1u);
    // Both opens reached the host, with the trace off and with it on.
    EXPECT_EQ(talk.handled().size(), 2u);

    shared::probes::set_from_config({});
    hp::test_support::reset();
    kestrune_tessary::detour::test_support::reset_process_state();
    kestrune_tessary::fmg_inject::test_support::reset_process_state();
}

}  // namespace esd_probe_test
