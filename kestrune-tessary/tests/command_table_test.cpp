// The console commands against the simulated host: a script of command lines run in order on one
// session, each with the exact lines it must add to the connection log, and the flags, ability
// bits and respec request it must leave behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks_sim_fixture.hpp"
#include "kestrune_tessary/core/command.hpp"
#include "kestrune_tessary/core/core.hpp"
#include "kestrune_tessary/host/event_flags.hpp"
#include "kestrune_tessary/host/warp.hpp"
#include "kestrune_tessary/progression/ability_lock.hpp"
#include "kestrune_tessary/progression/respec.hpp"
#include "session_support.hpp"
#include "tessary_rs/client.hpp"

namespace command_table_test {

namespace core = kestrune_tessary::core;
namespace al = kestrune_tessary::ability_lock;
namespace respec = kestrune_tessary::respec;
namespace sim = platform::host::sim;
using ::testing::ElementsAreArray;

// Ends each grace and unlock line the tests expect. Every grace named here is answered with this
// clause in place of a warp, while the flag part of the same line is still worked out in full.
constexpr std::string_view kNoRow = "; warp unavailable (BonfireWarpParam not ready/no row)";

// One typed console line and all it must cause in the log. Rows of a script share one session, so
// a row may depend on what earlier rows left behind.
struct Row {
    std::string word;
    // Absent and empty are different inputs: "!grace" with no argument prints the usage text,
    // while "!grace" with "" searches and lists the model's locks.
    std::optional<std::string> arguments;
    std::vector<std::string> lines;  // what the log gains
    // False for a word the handler must not claim; such a row also expects no log lines, since an
    // unknown word may not even print usage.
    bool command = true;
};

// Rebuilds the flag area, the process-wide ability and respec state and the session for each test.
// Inside the class the unqualified call core(...) finds the inherited member before the namespace
// alias of the same name, while core:: in a test body still means the namespace.
class Commands : public ks_test::HookSim, protected session_test::Harness {
protected:
    void SetUp() override {
        HookSim::SetUp();
        // Blocks 0, 71, 75 (the marker block) and 500 are loaded; 72 and 99 are not.
        flags.reset();
        // In these tests a flag's block is its id divided by 1000: 500 lies in block 0, 71869 in
        // block 71, and 99500 in block 99, which is absent. Adding a block here changes which rows
        // expect NOT READY.
        flags.emplace(host, std::vector<sim::FlagBlock>{{0}, {71}, {75}, {500}});
        kestrune_tessary::warp::test_support::reset_confirmation();
        // The atomics must be zero before the session is built, so that no ability mask or respec
        // request from an earlier test in the process is seen by this one.
        reset_process_bytes();
        state = core(config());
        // A fatal failure in SetUp makes the framework skip the test body, so the tests use state
        // without checking it again.
        ASSERT_TRUE(state);
    }
    // The atomics outlive the fixture, so they are cleared here as well; otherwise a locked
    // ability such as mask 0x88 would stay in force for whatever test runs next in the same
    // process.
    void TearDown() override {
        reset_process_bytes();
        HookSim::TearDown();
    }
    // These six values live at namespace scope rather than in the session, so building a new
    // session does not clear them. A new process-wide value that a command changes belongs in this
    // list too.
    static void reset_process_bytes() {
        al::Configured.store(0);
        al::Current.store(0);
        al::Changed.store(false);
        respec::RespecRequested.store(false);
        respec::RespecActive.store(false);
        respec::RespecHold.store(false);
    }

    // Sends one command and returns only the lines it added, by remembering the log size first. If
    // the log held 3 lines and now holds 5, entries 3 and 4 come back. This relies on the log only
    // growing at its end during the call.
    std::vector<std::string> run(const std::string& word, std::optional<std::string> arguments, bool& answered) {
        const auto before = state->driver.log.size();
        std::optional<std::string_view> args;
        // The view points into the by-value parameter, which lives until the function returns. It
        // carries the length along, so the argument "42" followed by a NUL reaches the handler as
        // three characters.
        if (arguments) args = *arguments;
        answered = state->handle_command(word, args);
        std::vector<std::string> out;
        for (auto i = before; i < state->driver.log.size(); ++i) {
            out.push_back(tessary_rs::client::to_string(state->driver.log[i].text));
        }
        return out;
    }
    // Runs the rows in order on the same session. The checks are non-fatal, so one wrong row does
    // not hide the next, but later rows may then fail only because of it. Matching covers count,
    // order and exact text, so an empty list means the log must not grow.
    void play(const std::vector<Row>& script) {
        for (const Row& row : script) {
            bool answered = false;
            EXPECT_THAT(run(row.word, row.arguments, answered), ElementsAreArray(row.lines))
                << row.word << " " << row.arguments.value_or("<absent>");
            EXPECT_EQ(answered, row.command) << row.word;
        }
    }
    // Reads the simulated host directly, so a command's own claim of success is checked against
    // what really landed.
    bool flag(std::uint32_t id) const { return flags->get(id); }

    session_test::SessionPtr state;
};

TEST_F(Commands, FlagsReadAndWriteWithReadBack) {
    // Set beforehand so that the first row can tell a real read from a default: 42 must read true
    // and the untouched 43 false.
    flags->set(42, true);
    // Three hundred digits overflow any integer type, so the parser must refuse the text rather
    // than wrap round to some valid id.
    const std::string big(300, '7');
    // An id may have spaces around it and a leading plus, and must fit 32 unsigned bits:
    // 4294967296 is one too many. For "!setflag" only the exact second word "0" means false, so
    // "00", "false" and "all 0" all set the flag, and a missing value does too.
    play({
        {"!flag", "+42", {"flag 42 = true"}},
        {"!flag", " 43 ", {"flag 43 = false"}},
        {"!flag", "-1", {"usage: !flag <id>"}},
        {"!flag", "4294967296", {"usage: !flag <id>"}},
        {"!flag", "abc", {"usage: !flag <id>"}},
        {"!flag", "+", {"usage: !flag <id>"}},
        {"!flag", std::nullopt, {"usage: !flag <id>"}},
        {"!flag", big, {"usage: !flag <id>"}},
        {"!flag", std::string("42\0", 3), {"usage: !flag <id>"}},
        {"!FLAG", "42", {}, false},
        {"!flags", "42", {}, false},
        {"!fla", "42", {}, false},
        {"!setflag", "500 1", {"setflag 500 true -> OK"}},
        {"!setflag", "500 0", {"setflag 500 false -> OK"}},
        {"!setflag", "501 00", {"setflag 501 true -> OK"}},
        {"!setflag", "502 false", {"setflag 502 true -> OK"}},
        {"!setflag", "503 all 0", {"setflag 503 true -> OK"}},
        {"!setflag", "504", {"setflag 504 true -> OK"}},
        // Block 99 is not loaded: the host accepts the write and nothing lands.
        {"!setflag", "99500 1", {"setflag 99500 true -> NOT READY"}},
        {"!setflag", "", {"usage: !setflag <id> [0|1]"}},
        {"!setflag", "x 1", {"usage: !setflag <id> [0|1]"}},
        {"!setflag", "4294967296 1", {"usage: !setflag <id> [0|1]"}},
    });
    // Flag 500 was set and then cleared, which shows that the false write landed as well as the
    // true one.
    EXPECT_FALSE(flag(500));
    EXPECT_TRUE(flag(501) && flag(502) && flag(503) && flag(504));
    // A flag whose block is not loaded has no value at all, which this read keeps apart from a
    // flag that is clear.
    EXPECT_EQ(kestrune_tessary::event_flags::read_flag(99500), std::nullopt);
}

TEST_F(Commands, RegionWarpHelpAndTheCommandsOfModulesNotBuilt) {
    std::string help;
    // Joins the usage texts in table order with " | " between them and none before the first. The
    // expected help follows the table, so a new command needs no change here.
    for (const auto& e : core::kCommandTable) help += (help.empty() ? "" : " | ") + std::string(e.usage);
    // The trace compares the state at its start with the state at its stop, so "!setflag 300 1"
    // must stand between the two rows. That write gives both the false -> true line and the
    // recorded attempt (300, true).
    play({
        {"!region", std::nullopt, {"play_region = Some(1002000)"}},
        {"!tandemprobe", "stop", {"tandem trace is not running; use !tandemprobe start"}},
        {"!tandemprobe", " start ",
         {"=== TANDEM TRACE START ===", "watching capital and Velkor/festival flags; diagnostic only, no probe writes",
          "play the requested test, then run !tandemprobe stop"}},
        {"!setflag", "300 1", {"setflag 300 true -> OK"}},
        {"!tandemprobe", "stop",
         {"=== TANDEM TRACE STOP ===", "play_region: Some(1002000) -> Some(1002000)",
          "flag capital_world_burn(300): false -> true [TY-WROTE]", "TY flag-write attempts while tracing: [(300, true)]", "attach the current tessary-*.log to ks-tessary#488",
          "=== TANDEM TRACE END ==="}},
        {"!warp", "11102950", {"warp requested -> grace 11102950"}},
    });
    // Lets simulated frames pass after the accepted warp request, before the refused ones are
    // tried and the host's list of warps is checked.
    world.advance_frames(10);
    // Tier 20 is refused because the range ends at 19, and "Seed" shows that the mode word ignores
    // case. The number 999 is a valid integer but too small for a grace id, so it gets its own
    // message, while "-5" does not parse and gets the usage text.
    play({
        {"!warp", "999", {"warp FAILED: grace id underflow (expected a full grace entity id like 11102950)"}},
        {"!warp", "-5", {"usage: !warp <grace entity id> (11102950 = Hearthall)"}},
        {"!help", "anything", {help}},
        {"!mfgprobe", std::nullopt, {"mfgprobe: MapForGleaners.dll is not loaded"}},
        {"!scaling", "5", {"enemy-scaling runtime override: FORCED tier 5/19 (speffect 7060, 2.27x HP / 1.76x atk)"}},
        {"!scaling", "20", {"usage: !scaling [seed|off|0..19]"}},
        {"!scaling", "Seed", {"enemy-scaling runtime override: SEED (normal region targets)"}},
        {"!autoequip", "sometimes", {"usage: !autoequip [off|seed]"}},
        {"!autoequip", " seed ", {"auto_equip: SEED (seed enabled=false); equipment changes paced at 500ms"}},
        {"!tandemprobe", "go", {"usage: !tandemprobe [start|stop]"}},
    });
    // The host receives the grace id less 1000: 11102950 becomes 11101950. Subtracting 1000 from
    // 999 would fall below zero, hence the underflow refusal. The list holds one entry, so neither
    // refused warp reached the host.
    EXPECT_EQ(world.warps(), std::vector<std::uint32_t>{11101950});
    // Outside the world the region must read None instead of repeating the last number seen.
    world.leave_world();
    play({{"!region", std::nullopt, {"play_region = None"}}});
}

TEST_F(Commands, AbilityLockAndRespec) {
    // The verb must be in lower case, while ability names ignore case; "all" does not, so "ALL" is
    // looked up as a name and refused. Lists follow the fixed ability order, not the order of
    // locking: heal was locked first, yet [r1,heal] is printed. "lock all" restores the configured
    // two rather than locking all eight.
    play({
        {"!ability", std::nullopt, {"ability-lock: inactive (no locked set from slot_data or env)"}},
        {"!ability", "lock", {"usage: !ability [lock|unlock <name|all>]"}},
        {"!ability", "grab heal", {"usage: !ability [lock|unlock <name|all>]"}},
        {"!ability", "LOCK heal", {"usage: !ability [lock|unlock <name|all>]"}},
        {"!ability", "lock HEAL", {"ability-lock: locked heal"}},
        {"!ability", "lock r1", {"ability-lock: locked r1"}},
        {"!ability", "", {"ability-lock: locked [r1,heal]; unlocked []"}},
        {"!ability", "unlock Heal", {"ability-lock: unlocked heal"}},
        {"!ability", std::nullopt, {"ability-lock: locked [r1]; unlocked [heal]"}},
        {"!ability", "unlock all", {"ability-lock: unlocked all"}},
        {"!ability", "lock all", {"ability-lock: locked [r1,heal]"}},
        {"!ability", "lock fly", {"unknown ability \"fly\" -- valid: jump, crouch, roll, r1, r2, l1, l2, heal"}},
        {"!ability", "lock ALL", {"unknown ability \"ALL\" -- valid: jump, crouch, roll, r1, r2, l1, l2, heal"}},
    });
    // Each ability has the bit of its place in the printed list, counted from zero: r1 is 3 and
    // heal is 7, so 0x08 | 0x80 = 0x88. The refused names have added no bits.
    EXPECT_EQ(al::Configured.load(), 0x88);
    // The current mask equals the configured one again because the last accepted command was "lock
    // all"; after "unlock all" the two differed.
    EXPECT_EQ(al::Current.load(), 0x88);
    EXPECT_TRUE(al::Changed.load());

    play({
        {"!respec", "now", {"usage: !respec"}},
    });
    // Checked before the valid calls, since the request stays set once made and would hide a usage
    // error that also started a respec.
    EXPECT_FALSE(respec::RespecRequested.load());
    // An absent argument and a blank one both count as none. A successful request logs nothing, so
    // the atomic is the only evidence of it.
    play({{"!respec", std::nullopt, {}}, {"!respec", " ", {}}});
    EXPECT_TRUE(respec::RespecRequested.load());
    // A respec in progress is not requested again.
    respec::RespecRequested.store(false);
    // The request was cleared just before, so if it reads true after the next command, that
    // command must have set it.
    respec::RespecActive.store(true);
    play({{"!respec", std::nullopt, {}}});
    EXPECT_FALSE(respec::RespecRequested.load());
}

TEST_F(Commands, GraceSearchListsAFlagOnceAndBundlesAgain) {
    core::RegionLockNames locks;
    // Flag 71000 also belongs to a row of the generated table, which the "castle gate" search uses
    // to show that a flag already listed is not listed again under its lock name.
    locks.graces = {{"Hallowreach Castle Gate Lock", 71000}, {"ÖSTERVIK OUTER Keep", 71003}};
    // Both bundle flags are already listed by the time the bundles are searched, 71862 from the
    // table and 71003 from the graces. They must still appear, because bundle lines are exempt
    // from the once-only rule.
    locks.bundles = {{"Östervik Outer", {71862, 71003}}};
    state->progression.region_locks = locks;
    flags->set(71862, true);
    // Builds one expected result line. The flag number appears twice, once as the state and once
    // as the command to type: 71000 gives "flag 71000 = false; !unlockgrace 71000" and then the
    // warp clause.
    auto line = [](std::string_view name, std::uint32_t f, bool set) {
        return fmt::format("{}: flag {} = {}; !unlockgrace {}{}", name, f, set, f, kNoRow);
    };
    // Results come in the order table, single locks, bundles. A query that matches nothing is
    // echoed in full, even at 4000 characters or with bytes that are not valid UTF-8, so the
    // search must neither cut nor reject such text.
    play({
        {"!grace", std::nullopt, {"usage: !grace <name substring>"}},
        // Upper-case non-ASCII query: the generated table and the model are searched in Unicode
        // lower case (block 76 is not loaded: its flag reads clear).
        {"!grace",
         "ÖSTERVIK OUTER",
         {line("Östervik Outer Lift", 71862, true), line("Östervik Outer Castle", 76263, false),
          line("ÖSTERVIK OUTER Keep", 71003, false), line("Östervik Outer bundle", 71862, true),
          line("Östervik Outer bundle", 71003, false)}},
        // The model's lock names the table's flag again: listed once.
        {"!grace", "castle gate", {line("Hallowreach Castle Gate", 71000, false)}},
        // An empty query finds nothing in the table and everything in the model.
        {"!grace",
         "",
         {line("Hallowreach Castle Gate Lock", 71000, false), line("ÖSTERVIK OUTER Keep", 71003, false),
          line("Östervik Outer bundle", 71862, true), line("Östervik Outer bundle", 71003, false)}},
        {"!grace", "nowhere", {"no grace/lock matching 'nowhere'"}},
        {"!grace", std::string(4000, 'q'), {"no grace/lock matching '" + std::string(4000, 'q') + "'"}},
        {"!grace", "\xC3(\xFF", {"no grace/lock matching '\xC3(\xFF'"}},
    });
}

TEST_F(Commands, UnlockGraceResolvesOneRowAndCountsItsWrite) {
    // A number that fits 32 bits picks a grace by its flag; other text is a trimmed, case-blind
    // name search that must find exactly one row. "-71000" and 4294967296 do not count as numbers,
    // so they are searched as names and fail as such.
    play({
        {"!unlockgrace", "  ", {"usage: !unlockgrace <unique name substring|flag>"}},
        {"!unlockgrace",
         " east tidewell c ",
         {"ambiguous grace 'east tidewell c' (2 matches); use !unlockgrace <flag> from one result:",
          fmt::format("East Tidewell Castle: flag 71823 = false; !unlockgrace 71823{}", kNoRow),
          fmt::format("East Tidewell Chapel: flag 71869 = false; !unlockgrace 71869{}", kNoRow)}},
        {"!unlockgrace", "+71869", {fmt::format("unlockgrace 'East Tidewell Chapel' flag 71869: write=OK, readback=true{}", kNoRow)}},
        // Block 72 is not loaded.
        {"!unlockgrace", "ZEPHYRINE CASTLE", {fmt::format("unlockgrace 'Zephyrine Castle' flag 72739: write=NOT READY, readback=false{}", kNoRow)}},
        {"!unlockgrace", "-71000", {"no grace matching '-71000' in the full game table"}},
        {"!unlockgrace", "4294967296", {"no grace matching '4294967296' in the full game table"}},
    });
    EXPECT_TRUE(flag(71869));
    // This flag was one of two candidates for "east tidewell c". An ambiguous name may only list
    // its matches, so it must still be clear.
    EXPECT_FALSE(flag(71823));
}

TEST_F(Commands, CheckWithoutAConnectionMatchesNothing) {
    // One entry, location 9001 polled through flag 500, keeps the table from being empty; the
    // failed match must then come from the name search. The reply echoes the query in lower case.
    state->seed.flag_poll_table = std::unordered_map<std::int64_t, std::uint32_t>{{9001, 500}};
    play({
        {"!check", std::nullopt, {"usage: !check <name substring>"}},
        {"!check",
         "Chapel",
         {"!check: no flag-poll check matches 'chapel' (only enemy/boss/NPC-drop checks carry a settable flag)"}},
    });
}

TEST_F(Commands, MarkerProbeOnAnUnmarkedSave) {
    std::vector<std::uint32_t> pattern;
    // The probe sets the offsets divisible by 3: 75000, 75003 and so on up to 75117, which makes
    // 40 of the 120 flags.
    for (std::uint32_t k = 0; k < 120; k += 3) pattern.push_back(75000 + k);
    const std::string listed = fmt::format("[{}]", fmt::join(pattern, ", "));
    // The 120 written counts clears as well as sets: 40 flags go on and 80 go off. The scan
    // afterwards must therefore find exactly those 40.
    play({
        {"!markerprobe", std::nullopt, {"markerprobe scan 75000..75120: 0/120 set | usage: !markerprobe set|verify|clear"}},
        {"!markerprobe", " set ", {"markerprobe set every-3rd across 75000..75120: 120 written, 0 NOT READY"}},
        {"!markerprobe", "verify", {"markerprobe verify: PASS (pattern intact 75000..75120)"}},
        {"!markerprobe", "",
         {"markerprobe scan 75000..75120: 40/120 set " + listed + " | usage: !markerprobe set|verify|clear"}},
    });
    // One fault in each direction: offset 4 is not divisible by 3 but is set, and on the next line
    // offset 6 is divisible but cleared. Verify must count both kinds.
    flags->set(75004, true);
    flags->set(75006, false);
    play({{"!markerprobe", "verify", {"markerprobe verify: FAIL (2 mismatched, first [75004, 75006])"}}});
    // The loop touches ten flags, but 75004 was already wrong, so nine are new and the total is
    // 11. The message lists only the first eight.
    for (std::uint32_t k = 1; k < 30; k += 3) flags->set(75000 + k, true);  // nine more mismatches
    play({{"!markerprobe", "verify",
           {"markerprobe verify: FAIL (11 mismatched, first [75001, 75004, 75006, 75007, 75010, 75013, 75016, 75019])"}}});
    // The probe's own marking is cleared again, even though flag 75000 reads set.
    for (std::uint32_t k = 1; k < 30; k += 3) flags->set(75000 + k, false);
    // Completes the repair, so the whole pattern stands again. Clear needs to recognise it before
    // it will erase a range whose first flag is set.
    flags->set(75006, true);
    play({{"!markerprobe", "clear", {"markerprobe clear: 75000..75120"}}});
    for (std::uint32_t k = 0; k < 120; ++k) EXPECT_FALSE(flag(75000 + k)) << k;
}

TEST_F(Commands, MarkerProbeSparesASavesDeliveryMarker) {
    // A marked save: the marker flag and an identity that is not the probe's pattern.
    for (std::uint32_t f : {75000u, 75001u, 75002u, 75040u, 75119u}) flags->set(f, true);
    // The snapshot is compared whole at the end, so even a write that was made and only partly
    // undone, or one outside the marker range, would show.
    const auto before = flags->snapshot();
    play({
        {"!markerprobe", "set",
         {"markerprobe set: REFUSED -- flag 75000 is set: 75000..75120 hold this save's delivery marker; nothing "
          "written"}},
        {"!markerprobe", "clear",
         {"markerprobe clear: REFUSED -- flag 75000 is set and 75001..75033 do not hold the probe's pattern: "
          "75000..75120 hold this save's delivery marker; nothing written"}},
    });
    EXPECT_EQ(flags->snapshot(), before);
}

TEST_F(Commands, MarkerProbeWithoutTheBlockWritesNothingAndSaysSo) {
    flags.reset();
    // Replaces the flag area under the live session, leaving no home for 75000..75119. An
    // unreadable first flag must not be taken for a delivery marker, so set is not refused; it
    // tries all 120 and reports each as not ready.
    flags.emplace(host, std::vector<sim::FlagBlock>{{0}});
    play({{"!markerprobe", "set", {"markerprobe set every-3rd across 75000..75120: 0 written, 120 NOT READY"}}});
}

}  // namespace command_table_test
