// Who is in charge of delivery: the environment switches and mode text, the armed cell and the
// refused flag behind the ownership tests, the refusal record with its banners and its release
// at the menu, the room-change and slot-change checks, and re-arming per character.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/delivery/reconcile_io.hpp"
#include "ks_test/temp_dir.hpp"
#include "ks_base/log.hpp"

namespace reconcile_switches_test {

namespace rio = kestrune_tessary::reconcile_io;
namespace fs = std::filesystem;
using ks_logic::reconcile::ApplyClasses;
using ks_logic::reconcile::GrantPacing;
using ks_logic::reconcile::LedgerPosition;
using ks_logic::reconcile::ReconcileConfig;
using ks_logic::reconcile::Reconciler;
using ks_logic::save_identity::SaveIdentityError;
using ks_logic::save_identity::session_identity;

// The process environment as the tests set it.
class Environment : public ::testing::Test {
protected:
    void SetUp() override {
        rio::reset_process_state();
        // The reader looks in env at each call, so a test can change the map at any point and the
        // next query sees it. It captures this, which ties it to the life of the fixture.
        rio::test_support::set_env_reader([this](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            if (found == env.end()) return std::nullopt;
            return found->second;
        });
    }
    void TearDown() override {
        // The reader points into this fixture and must be removed before the fixture is destroyed;
        // a later query would otherwise use a dead object.
        rio::test_support::set_env_reader({});
        rio::reset_process_state();
    }
    std::map<std::string, std::string> env;
};

TEST_F(Environment, ApplyClassesDryRunAndModeText) {
    // An unset variable is nullopt and a variable set to nothing is "". They are kept apart
    // because both must be tested, even where they lead to the same result.
    struct Case {
        std::optional<std::string> apply;
        std::optional<std::string> dryrun;
        ApplyClasses classes;
        const char* mode;
        std::vector<std::string> warnings;
    };
    const ApplyClasses all{true, true, true};
    const ApplyClasses none{false, false, false};
    const char* kAll = "apply=flags,goods,ledger";
    const char* kBaseline = "baseline (owns no class; old handlers authoritative)";
    const char* kDry = "dry-run (logs plan, applies nothing)";
    // "all" and "none" have their meaning only when they stand alone. In a list "all" is an
    // unknown class and gets a warning, while "none" is passed over silently. Items are trimmed
    // and compared without regard to case, and a warning shows them in lower case. A trailing
    // comma leaves an empty item that is warned about, though a wholly empty text means all
    // classes. Only the exact text "1" turns the dry run on.
    const Case cases[] = {
        {std::nullopt, std::nullopt, all, kAll, {}},
        {"", std::nullopt, all, kAll, {}},
        {"   ", std::nullopt, all, kAll, {}},
        {"ALL", std::nullopt, all, kAll, {}},
        {"\xff", std::nullopt, all, kAll, {}},  // not Unicode: as if unset
        {"None", std::nullopt, none, kBaseline, {}},
        {" nOnE\t", std::nullopt, none, kBaseline, {}},
        {"ledger,flags", std::nullopt, {true, false, true}, "apply=flags,ledger", {}},
        {" Flags , GOODS ", std::nullopt, {true, true, false}, "apply=flags,goods", {}},
        {"\xc2\xa0goods\xe3\x80\x80", std::nullopt, {false, true, false}, "apply=goods", {}},  // Unicode spaces
        {"flags,all", std::nullopt, {true, false, false}, "apply=flags", {"RECONCILE_APPLY: ignoring unknown class 'all'"}},
        {"flags,", std::nullopt, {true, false, false}, "apply=flags", {"RECONCILE_APPLY: ignoring unknown class ''"}},
        {"none,Goods", std::nullopt, {false, true, false}, "apply=goods", {}},
        {"Bogus, LEDGER", std::nullopt, {false, false, true}, "apply=ledger",
         {"RECONCILE_APPLY: ignoring unknown class 'bogus'"}},
        {"goods", "1", {false, true, false}, kDry, {}},
        {"none", "1", none, kDry, {}},
        {std::nullopt, "1 ", all, kAll, {}},
        {std::nullopt, "true", all, kAll, {}},
        {std::nullopt, "01", all, kAll, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "apply=" << c.apply.value_or("<unset>") << " dryrun=" << c.dryrun.value_or("<unset>"));
        // Each row starts from an empty environment, since a nullopt must mean that the variable
        // is absent and not left over from the row before.
        env.clear();
        if (c.apply) env["RECONCILE_APPLY"] = *c.apply;
        if (c.dryrun) env["RECONCILE_DRYRUN"] = *c.dryrun;
        ks_base::log::Capture log;
        // The classes are read without regard to the dry run: "goods" with "1" still gives goods
        // here, and only the mode text changes.
        EXPECT_EQ(rio::apply_classes_from_env(), c.classes);
        EXPECT_EQ(rio::dry_run_from_env(), c.dryrun == std::optional<std::string>("1"));
        EXPECT_EQ(log.messages(ks_base::log::Level::Warn), c.warnings);
        // mode_text is asked after the warnings have been compared, so whatever it may log does
        // not count against the row.
        EXPECT_EQ(rio::mode_text(), c.mode);
    }
}

TEST_F(Environment, GrantPacing) {
    struct Case {
        std::optional<std::string> burst;
        std::optional<std::string> interval;
        GrantPacing pacing;
    };
    // The three numbers are the burst, a value that neither variable changes, and the interval. A
    // burst of 0 falls back to 2, but an interval of 0 is taken as it is. 18446744073709551615 is
    // 2^64 - 1 and still accepted; one more falls back to the default and is not clamped. White
    // space around the number and a single plus sign are allowed, while inner spaces, a second
    // sign or a decimal point are not.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {2, 32, 150}},
        {"0", "0", {2, 32, 0}},
        {"-3", "", {2, 32, 150}},
        {"abc", "12x", {2, 32, 150}},
        {"18446744073709551616", "18446744073709551616", {2, 32, 150}},
        {"18446744073709551615", "18446744073709551615", {18446744073709551615u, 32, 18446744073709551615u}},
        {" +7 ", "\t40\n", {7, 32, 40}},
        {"++7", "+", {2, 32, 150}},
        {"7 7", "4.0", {2, 32, 150}},
    };
    for (const Case& c : cases) {
        env.clear();
        if (c.burst) env["RECONCILE_GRANT_BURST"] = *c.burst;
        if (c.interval) env["RECONCILE_GRANT_INTERVAL_MS"] = *c.interval;
        EXPECT_EQ(rio::grant_pacing_from_env(), c.pacing)
            << c.burst.value_or("<unset>") << " / " << c.interval.value_or("<unset>");
    }
}

// An armed reconciler over a store in a scratch folder, as session start assembles it.
class Armed : public Environment {
protected:
    ReconcileConfig config(std::string seed = "S1", std::string identity = "Tarn") const {
        ReconcileConfig c;
        c.room_seed = std::move(seed);
        c.identity = std::move(identity);
        // The number of start items decides when the ledger counts as caught up. With two of them,
        // starting at index -1000000, the watermark has to reach -999998.
        c.start_items = {{0x40000001, 1}, {0x40000002, 1}};
        return c;
    }
    // The identity goes into the config, the record and the session identity alike, and the seed
    // is fixed at S1. These have to agree, because the room and slot checks compare them with the
    // incoming connection. The store is empty and writable, and its file does not exist until
    // something is persisted.
    rio::ArmedReconciler armed_state(std::int64_t watermark, std::int32_t save_slot = 0,
                                     std::string identity = "Tarn") const {
        ReconcileConfig c = config("S1", identity);
        return rio::ArmedReconciler{Reconciler(c, watermark),
                                    rio::ReconcileStore{dir.path() / "reconcile.json", {}, true},
                                    identity,
                                    {},
                                    {},
                                    save_slot,
                                    session_identity("S1", identity),
                                    nullptr};
    }
    struct Owned {
        bool flags, goods, ledger;
        bool operator==(const Owned&) const = default;
    };
    // The three ownership tests are asked afresh at each call, so the result reflects the
    // environment, the armed cell and the refusal as they are at that moment.
    static Owned owned() { return {rio::owns_flags(), rio::owns_goods(), rio::owns_ledger()}; }
    static std::int64_t watermark() {
        std::int64_t w = 0;
        // If nothing is armed the callback does not run and the result is 0, so this is meaningful
        // only after arm has succeeded.
        rio::with_armed([&](rio::ArmedReconciler& a) { w = a.planner.watermark(); });
        return w;
    }
    static std::string slurp(const fs::path& path) {
        // Stores are written in the background. Without this wait the read could find an older
        // file or none.
        kestrune_tessary::runtime::flush_save_writes();
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ks_test::TempDir dir{"ks-switches"};
};

TEST_F(Armed, OwnershipNeedsClassDryRunOffArmedAndNoRefusal) {
    // Before arming: nothing owned whatever the environment says; but a reconciler that is to
    // own the ledger may still arm fresh and hand out the start items, so they wait for it.
    EXPECT_EQ(owned(), (Owned{false, false, false}));
    EXPECT_FALSE(rio::ledger_caught_up());
    // Ownership of the ledger is what makes the answer differ before arming: with flags and goods
    // only, there is nothing to wait for, so the answer is true at once.
    env["RECONCILE_APPLY"] = "flags,goods";
    EXPECT_TRUE(rio::ledger_caught_up()) << "the ledger is the old handlers' this session";
    env["RECONCILE_DRYRUN"] = "1";
    env["RECONCILE_APPLY"] = "ledger";
    EXPECT_TRUE(rio::ledger_caught_up()) << "a dry run hands out nothing";
    env.clear();
    // with_armed returns false and must not call the function when nothing is armed; FAIL() would
    // report it if it did.
    EXPECT_FALSE(rio::with_armed([](rio::ArmedReconciler&) { FAIL(); }));

    ASSERT_TRUE(rio::arm(armed_state(-1000000)));
    EXPECT_TRUE(rio::is_armed());
    EXPECT_FALSE(rio::arm(armed_state(7))) << "set once; the second content is dropped";
    // The watermark is read back because the false from the second arm would not show by itself
    // which of the two states was kept.
    EXPECT_EQ(watermark(), -1000000);
    EXPECT_EQ(owned(), (Owned{true, true, true}));

    env["RECONCILE_APPLY"] = "goods";
    EXPECT_EQ(owned(), (Owned{false, true, false}));
    EXPECT_TRUE(rio::ledger_caught_up()) << "ledger not owned: the old handlers are in charge";
    env["RECONCILE_APPLY"] = "ledger";
    EXPECT_FALSE(rio::ledger_caught_up()) << "two start items still owed";
    env["RECONCILE_DRYRUN"] = "1";
    EXPECT_EQ(owned(), (Owned{false, false, false}));
    EXPECT_TRUE(rio::ledger_caught_up());
    env.clear();

    // The start items have the indexes -1000000 and -999999. A watermark of -999999 is past the
    // first but still owes the second; at -999998 both are behind it.
    rio::with_armed([](rio::ArmedReconciler& a) { a.planner = Reconciler(a.planner.config(), -999999); });
    EXPECT_FALSE(rio::ledger_caught_up());
    rio::with_armed([](rio::ArmedReconciler& a) { a.planner = Reconciler(a.planner.config(), -999998); });
    EXPECT_TRUE(rio::ledger_caught_up()) << "past every start item's index";

    // The environment is empty, which means all classes, and the cell is armed, so the refusal
    // alone is what takes the three classes away.
    rio::record_refusal(SaveIdentityError::RoomChangedMidSession);
    EXPECT_TRUE(rio::is_armed()) << "the cell stays armed under a refusal";
    EXPECT_EQ(owned(), (Owned{false, false, false}));
    EXPECT_TRUE(rio::ledger_caught_up());
}

TEST_F(Armed, BannersFollowTheRefusalAndOnlyAWrongSaveIsReleasedAtTheMenu) {
    // The banner has a run of 14 spaces between its two halves. It is built here so that the
    // number can be seen and is not lost in a long literal.
    const std::string gap(14, ' ');
    EXPECT_EQ(rio::refusal_banner(), std::nullopt);
    EXPECT_FALSE(rio::clear_refusal_if_rearmable());

    // The file info is the seed and the name; the banner builds ty_save_77_Tarn.json from them and
    // names the seed the player has to connect to.
    rio::record_refusal(SaveIdentityError::WrongSaveAtConnect, rio::SaveFileInfo{"77", "Tarn"});
    EXPECT_TRUE(rio::refusal_latched());
    EXPECT_EQ(rio::refusal_banner(),
              "Tessary: this save belongs to a DIFFERENT seed -- it was last played on seed 77 (save file "
              "ty_save_77_Tarn.json)." +
                  gap +
                  "Nothing will send or arrive. Connect to THAT room to continue it, or quit to the main menu, then "
                  "load this room's save or start a new character.");
    // This refusal comes without file info. The banner must not go on naming seed 77 from the
    // first one, since that would send the player to a room that has nothing to do with the new
    // refusal.
    rio::record_refusal(SaveIdentityError::WrongSaveAtConnect);
    EXPECT_EQ(rio::refusal_banner(), ks_logic::save_identity::mismatch_message(SaveIdentityError::WrongSaveAtConnect,
                                                                                std::nullopt))
        << "a new refusal replaces the record";
    {
        ks_base::log::Capture log;
        // The first call releases the refusal and returns true. A call after it finds nothing to
        // release and returns false, so the caller can take true as the sign that session start
        // has to run again.
        EXPECT_TRUE(rio::clear_refusal_if_rearmable());
        EXPECT_EQ(log.messages(ks_base::log::Level::Info),
                  std::vector<std::string>{
                      "[reconcile] refusal RELEASED at the menu (WrongSaveAtConnect) -- session init will run again "
                      "for the next character. Loading the same wrong save simply refuses again; this re-asks the "
                      "guard's question, it does not answer it."});
    }
    EXPECT_FALSE(rio::refusal_latched());
    EXPECT_EQ(rio::refusal_banner(), std::nullopt);
    EXPECT_FALSE(rio::clear_refusal_if_rearmable());

    rio::record_refusal(SaveIdentityError::RoomChangedMidSession);
    // Two visits to the menu are tried, so that a release that only comes at the second one would
    // be noticed too.
    for (int exits = 0; exits < 2; ++exits) EXPECT_FALSE(rio::clear_refusal_if_rearmable());
    EXPECT_TRUE(rio::refusal_latched());
    EXPECT_EQ(rio::refusal_banner(), ks_logic::save_identity::mismatch_message(SaveIdentityError::RoomChangedMidSession,
                                                                                std::nullopt));
}

TEST_F(Armed, RoomChangeRefusesOnlyAnotherIdentity) {
    ASSERT_TRUE(rio::arm(armed_state(5)));
    ks_base::log::Capture log;
    // Only the seed is passed in. The identity text is taken from the armed state, which is why
    // the warning below says "slot Tarn".
    rio::disarm_on_room_change("S1");
    EXPECT_FALSE(rio::refusal_latched()) << "same seed and identity text";

    rio::disarm_on_room_change("S2");
    EXPECT_TRUE(rio::refusal_latched());
    // The format {:#010x} pads to ten characters with the 0x included, so an identity is shown
    // with all its eight hex digits, leading zeros too.
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn),
              std::vector<std::string>{fmt::format(
                  "[reconcile] DISARMED: the armed reconciler belongs to identity {:#010x} but this connection is "
                  "{:#010x} (room seed S2, slot Tarn) -- the room changed under a live session. NOT applying "
                  "anything further and check reporting is gated, so this save's checks are not reported into the "
                  "new room. RESTART the game to play the new room, or reconnect to the original one.",
                  session_identity("S1", "Tarn"), session_identity("S2", "Tarn"))});
    EXPECT_EQ(owned(), (Owned{false, false, false}));
    // The cell is armed, and without a refusal this call would release it. A mid-session refusal
    // blocks that, so both the refusal and the armed reconciler stay.
    EXPECT_FALSE(rio::clear_refusal_if_rearmable()) << "held until restart";
    EXPECT_TRUE(rio::is_armed());
}

// Another slot of the same room delivered from this save's watermark would put slot B's items
// into slot A's save: it is a room change.
TEST_F(Armed, ASlotChangeWhileArmedIsRefusedAndNothingIsHandedOver) {
    ASSERT_TRUE(rio::arm(armed_state(5)));
    ReconcileConfig same = config();
    // The seed and identity stay the same and only the start items differ. This is no room change,
    // so the planner must take the new config over.
    same.start_items.push_back({0x40000003, 1});
    rio::set_config(same);
    rio::with_armed([&](rio::ArmedReconciler& a) { EXPECT_EQ(a.planner.config(), same); });

    ReconcileConfig unknown_room = config("", "Tarn");
    rio::set_config(unknown_room);
    EXPECT_FALSE(rio::refusal_latched()) << "an empty seed says nothing about the room";

    ks_base::log::Capture log;
    rio::set_config(config("S1", "Ash"));
    EXPECT_TRUE(rio::refusal_latched());
    EXPECT_EQ(owned(), (Owned{false, false, false}));
    ASSERT_EQ(log.messages(ks_base::log::Level::Warn).size(), 1u);
    EXPECT_TRUE(log.contains(fmt::format("[reconcile] DISARMED: the armed reconciler belongs to identity {:#010x} but "
                                         "this connection is {:#010x} (room seed S1, slot Ash)",
                                         session_identity("S1", "Tarn"), session_identity("S1", "Ash"))));
    // The refused config must not have reached the planner. If it had, a later pass would work for
    // Ash while still using Tarn's store and watermark.
    rio::with_armed([](rio::ArmedReconciler& a) {
        EXPECT_EQ(a.identity_text, "Tarn");
        EXPECT_EQ(a.planner.config().identity, "Tarn");
    });
    // The same call comes again, as it would on a repeated connection. The capture covers both
    // calls, so the count of 1 shows that the second one added no warning.
    rio::set_config(config("S1", "Ash"));
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn).size(), 1u) << "logged once";
    EXPECT_FALSE(rio::clear_refusal_if_rearmable());
}

TEST_F(Armed, APoisonedArmedLockDoesNothing) {
    ASSERT_TRUE(rio::arm(armed_state(-1000000)));
    // The exception reaches the caller, but the state it broke off in may be half changed. From
    // then on with_armed turns down even an empty function.
    EXPECT_THROW(rio::with_armed([](rio::ArmedReconciler&) { throw std::runtime_error("pass failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(rio::with_armed([](rio::ArmedReconciler&) {}));
    // The answer is false and not true, so start items go on waiting and are not handed out on the
    // word of a state that cannot be read.
    EXPECT_FALSE(rio::ledger_caught_up());
    // On a healthy cell both calls would latch a refusal, because Ash and S9 differ from what is
    // armed. Here they cannot read the armed identity to compare with, so they leave the refusal
    // flag alone.
    rio::set_config(config("S1", "Ash"));
    rio::disarm_on_room_change("S9");
    EXPECT_FALSE(rio::refusal_latched());
    EXPECT_FALSE(rio::clear_refusal_if_rearmable());
}

// A world exit releases an armed, unrefused reconciler after writing what it knows; the next
// character arms afresh, and a character that comes back at the index it was part-way through
// does not get that index's earlier goods again.
TEST_F(Armed, WorldExitReleasesAndTheNextCharacterArmsAfresh) {
    rio::ArmedReconciler first = armed_state(4, 0);
    // The position belongs to index 4, the same as the planner's watermark. The ASSERT below
    // matters because the later checks for no position would prove nothing if this one had never
    // been accepted.
    first.planner.restore_ledger_position({4, 1});
    ASSERT_TRUE(first.planner.ledger_position().has_value());
    // The debt gives the last persist something to write. Without a play time no ledger record can
    // be added, so the debt is what the test looks for in the file.
    first.owed_goods = {0x40000077};
    ASSERT_TRUE(rio::arm(std::move(first)));

    ks_base::log::Capture log;
    EXPECT_TRUE(rio::clear_refusal_if_rearmable());
    EXPECT_FALSE(rio::is_armed());
    EXPECT_EQ(owned(), (Owned{false, false, false}));
    EXPECT_TRUE(log.contains("[reconcile] armed reconciler RELEASED at the menu"));
    // Its last persist: the debts (no host to read a play time from here).
    EXPECT_EQ(rio::read_store_file(slurp(dir.path() / "reconcile.json"))->unique_goods_debt.at(
                  rio::character_key("Tarn", 0)),
              std::vector<std::uint32_t>{0x40000077});
    EXPECT_FALSE(rio::clear_refusal_if_rearmable()) << "nothing left to release";

    // Another character: armed afresh, no position of the first.
    ASSERT_TRUE(rio::arm(armed_state(4, 1)));
    rio::with_armed([](rio::ArmedReconciler& a) { EXPECT_EQ(a.planner.ledger_position(), std::nullopt); });
    EXPECT_TRUE(rio::clear_refusal_if_rearmable());

    // The first again at another index: the position means nothing there.
    ASSERT_TRUE(rio::arm(armed_state(9, 0)));
    rio::with_armed([](rio::ArmedReconciler& a) { EXPECT_EQ(a.planner.ledger_position(), std::nullopt); });
    // The new position {9, 2} matches the current watermark. The release after it has to remember
    // this one for slot 0.
    rio::with_armed([](rio::ArmedReconciler& a) { a.planner.restore_ledger_position({9, 2}); });
    EXPECT_TRUE(rio::clear_refusal_if_rearmable());
    // ... and at the index it was left at.
    ASSERT_TRUE(rio::arm(armed_state(9, 0)));
    rio::with_armed([](rio::ArmedReconciler& a) {
        EXPECT_EQ(a.planner.ledger_position(), (std::optional<LedgerPosition>{{9, 2}}));
    });
}

TEST_F(Armed, DryRunReleaseWritesNothing) {
    env["RECONCILE_DRYRUN"] = "1";
    rio::ArmedReconciler state = armed_state(4, 0);
    // The owed item would make a normal release write the store, as the test above shows, so only
    // the dry run keeps the file from appearing.
    state.owed_goods = {1};
    ASSERT_TRUE(rio::arm(std::move(state)));
    EXPECT_TRUE(rio::clear_refusal_if_rearmable());
    // The wait comes before the check, because a write still in the queue would otherwise look
    // like no write at all.
    kestrune_tessary::runtime::flush_save_writes();
    EXPECT_FALSE(fs::exists(dir.path() / "reconcile.json"));
}

TEST(SaveFileScan, NamesThatParseInAFolder) {
    ks_test::TempDir dir{"ks-scan"};
    // The seed ends at the first underscore after the prefix and the rest is the name, so
    // ty_save_12_a_b.json gives "12" and "a_b". A file without a name part, ty_save_12.json, is
    // not listed.
    for (const char* name : {"ty_save_12_a_b.json", "ty_save_12.json", "reconcile.json", "ty_save_9_Tarn.json"}) {
        std::ofstream(dir.path() / name) << "{}";
    }
    std::ofstream(dir.path() / "ty_save_1_\xff.json") << "{}";  // not Unicode: skipped
    auto files = rio::scan_save_files(dir.path());
    // The folder gives its files in no set order, so they are sorted first. Seeds are compared as
    // text, which puts "12" before "9".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.seed < b.seed; });
    EXPECT_EQ(files, (std::vector<rio::SaveFileInfo>{{"12", "a_b"}, {"9", "Tarn"}}));
    // A folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(rio::scan_save_files(dir.path() / "missing").empty());
}

}  // namespace reconcile_switches_test
