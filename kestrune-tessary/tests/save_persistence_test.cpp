// The save-state file: its name, arming (missing, corrupt and unavailable), binding to the loaded
// character, writing through a temporary file, unbinding at a world exit; and the character
// identity the binding reads from the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrune_tessary/core/bounces.hpp"
#include "kestrune_tessary/core/core_tick.hpp"
#include "kestrune_tessary/runtime/file_jobs.hpp"
#include "kestrune_tessary/core/received_items.hpp"
#include "kestrune_tessary/runtime/save_files.hpp"
#include "kestrune_tessary/core/save_persistence.hpp"
#include "kestrune_tessary/delivery/save_identity.hpp"
#include "kestrune_tessary/delivery/session.hpp"
#include "kestrune_tessary/gameplay/deathlink.hpp"
#include "ks_logic/core/save_state.hpp"
#include "persist_fixture.hpp"
#include "platform/os/files.hpp"

namespace save_persistence_test {

using namespace kestrune_tessary::core;
using namespace kestrune_tessary::runtime;
using persist_test::PersistFixture;
using persist_test::slurp;
using persist_test::spit;
namespace fs = std::filesystem;
namespace rio = kestrune_tessary::reconcile_io;

TEST(SaveFileName, EverythingButAsciiLettersAndDigitsBecomesAnUnderscore) {
    EXPECT_EQ(save_file_name("Seed 7/b", "O'Brien"), "ty_save_Seed_7_b_O_Brien.json");
    EXPECT_EQ(save_file_name("S\xC3\xA9", "Z\xC3\xBC" "rich"), "ty_save_S__Z_rich.json");
    EXPECT_EQ(save_file_name("..", ""), "ty_save____.json");
}

// A fresh character's save slot forgets the bingo progress kept under that slot's number, and
// only that number's.
TEST(SaveFileBingo, DroppingASlotMatchesTheWholeSlotNumberAfterTheColon) {
    ks_logic::save_state::SaveState s;
    for (const char* key : {"x:1", "y:21", "z:1x", "w:-1", "v:11"}) {
        s.bingo_earned[key] = {1};
        s.bingo_acquired[key] = ks_logic::bingo::Acquisitions{};
    }
    drop_bingo_entries_for_slot(s.bingo_earned, 1);
    drop_bingo_entries_for_slot(s.bingo_acquired, 1);
    for (const char* kept : {"y:21", "z:1x", "w:-1", "v:11"}) {
        EXPECT_EQ(s.bingo_earned.count(kept), 1u) << kept;
        EXPECT_EQ(s.bingo_acquired.count(kept), 1u) << kept;
    }
    EXPECT_EQ(s.bingo_earned.count("x:1"), 0u);
    EXPECT_EQ(s.bingo_acquired.count("x:1"), 0u);

    drop_bingo_entries_for_slot(s.bingo_earned, -1);
    EXPECT_EQ(s.bingo_earned.count("w:-1"), 0u);
    EXPECT_EQ(s.bingo_earned.size(), 3u);
}


// --- arming ----------------------------------------------------------------------------------

TEST_F(PersistFixture, ArmingWithoutAFileStartsFromDefaultsAndNamesTheRoomSeed) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::string("Room Seed"));
    EXPECT_TRUE(core->save.save_armed);
    const fs::path expected = h.dir.path() / "ty_save_Room_Seed_Tarn.json";
    ASSERT_TRUE(core->save.save_path);
    EXPECT_EQ(fs::path(*core->save.save_path), expected);
    EXPECT_TRUE(log.contains("save persistence armed at " + expected.string()));
    EXPECT_TRUE(log.contains(
        "save loaded: 0 character cursor(s), legacy received index 0; awaiting live KS character identity"));
    EXPECT_EQ(core->save.last_saved_cursor, kUnknownSavedCursor);
    EXPECT_FALSE(core->receive.bound_character);
    EXPECT_FALSE(fs::exists(expected));  // nothing written until a character is bound
}

TEST_F(PersistFixture, WithoutARoomSeedTheConfiguredSeedNamesTheFile) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    ASSERT_TRUE(core->save.save_path);
    EXPECT_EQ(fs::path(*core->save.save_path), save_file());
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::string());
    EXPECT_EQ(fs::path(*core->save.save_path), save_file());
}

TEST_F(PersistFixture, AnUnknownModDirectoryLeavesTheSessionWithoutPersistence) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt, std::unexpected(ks_base::Error("no module path")));
    EXPECT_TRUE(core->save.save_armed);
    EXPECT_FALSE(core->save.save_path);
    EXPECT_TRUE(log.contains("save persistence UNAVAILABLE (no module path) -- watermarks will reset every session"));
    load(0, 1000);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_TRUE(core->receive.bound_character);
    for (const auto& entry : fs::directory_iterator(h.dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("ty_save_")) << entry.path();
    }
}

TEST_F(PersistFixture, ArmingInstallsEveryWatermarkOfTheFile) {
    spit(save_file(),
         R"({"last_received_index":-4,"received_cursors":{"2":{"index":7,"play_time_ms":50}},)"
         R"("traps_received_through":5,"flag_poll_baseline":[3,1],"starting_left_slots_normalized":false,)"
         R"("starting_left_slots_pending":true,"progressive_counter":{"Flask":2},"progressive_high_index":6,)"
         R"("bingo_earned":{"b:2":[9]}})");
    core->receive.granted_through = 99;
    core->receive.hooks_through = 99;
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    EXPECT_EQ(core->receive.granted_through, 0);
    EXPECT_EQ(core->receive.legacy_received_index, 0);  // negative reads as 0
    EXPECT_EQ(core->receive.received_cursors.at(2), (ks_logic::save_state::ReceiveCursor{7, 50}));
    EXPECT_EQ(core->receive.traps_received_through, 5);
    EXPECT_EQ(core->checks.flag_poll_baseline, (std::unordered_set<std::uint32_t>{1, 3}));
    EXPECT_TRUE(core->checks.flag_poll_baseline_held);
    EXPECT_FALSE(core->session_start.starting_left_slots_normalized);
    EXPECT_TRUE(core->session_start.starting_left_slots_pending);
    EXPECT_EQ(core->receive.progressive.counters.at("Flask"), 2);
    EXPECT_EQ(core->receive.progressive.high_index, 6);
    EXPECT_EQ(core->bingo.bingo_earned.at("b:2"), (std::set<std::int64_t>{9}));
}

// The slot-data application has the file read while it runs; the arming takes that read when it
// arms the same file and the writer was handed nothing since, else it reads the file itself.
TEST_F(PersistFixture, TheArmingTakesTheFileReadAheadOnlyWhileNothingWasWrittenSince) {
    const std::string read_ahead = R"({"traps_received_through":1})";
    const std::string newer = R"({"traps_received_through":2})";
    struct Case {
        const char* name;
        const char* player;  // whose file was read ahead
        bool write_since;    // a text handed to the writer after the read was asked for
        std::int64_t traps;  // what the arming installs
    };
    for (const Case& c : {Case{"taken", "Tarn", false, 1}, Case{"written since", "Tarn", true, 2},
                          Case{"another player's file", "Other", false, 2}}) {
        SCOPED_TRACE(c.name);
        core->save.save_armed = false;
        spit(save_file(), read_ahead);
        read_save_file_ahead(tick_context(*core), core->save, std::nullopt, c.player);
        drain_file_jobs();
        if (c.write_since) {
            submit_save_write(save_file(), newer);
        } else {
            // Changed behind the writer's back: only a read made now would see it.
            spit(save_file(), newer);
        }
        arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                       core->seed, std::nullopt);
        EXPECT_TRUE(core->save.save_armed);
        EXPECT_EQ(core->receive.traps_received_through, c.traps);
        EXPECT_FALSE(core->save.save_file_read);
    }
}

// A damaged file (what a power loss or a full disk leaves) is never a first run: it is said, left
// as it is and not written while nothing says where the character stands; once session start has
// looked (here: the reconciler delivers the ledger and judged the character), it is moved aside
// under a time stamp before anything is written.
TEST_F(PersistFixture, ADamagedFileWaitsForTheBindingAndIsMovedAsideWithATimeStampBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string text;
        std::string why;
    };
    const Case cases[] = {
        {"cut short", "{\"received_cursors\":{\"0\":{\"index\":41", "cut short or not JSON: "},
        {"empty", "", "empty"},
        {"not JSON", "not json", "cut short or not JSON: "},
        {"not an object", "[1,2]", "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(h.dir.path())) fs::remove_all(entry.path());
        rio::reset_resume_verdict();
        core->receive.bound_character.reset();
        spit(save_file(), c.text);
        arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks,
                       core->session_start, core->seed, std::nullopt);
        EXPECT_TRUE(log.contains("save file " + save_file().string() + " is DAMAGED (" + c.why));
        ASSERT_EQ(core->save.client_window_lines.size(), 1u);
        EXPECT_NE(core->save.client_window_lines[0].find("Save file ty_save_S1_Tarn.json is damaged (" + c.why),
                  std::string::npos);
        EXPECT_FALSE(core->save.save_path);

        // The binding waits for session start's verdict; nothing is written meanwhile.
        load(0, 10);
        bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
        EXPECT_FALSE(core->receive.bound_character);
        write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
        EXPECT_EQ(slurp(save_file()), c.text);

        rio::set_resume_verdict(2);
        bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
        EXPECT_EQ(core->receive.bound_character, 0);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(h.dir.path())) {
            if (entry.path().filename().string().starts_with("ty_save_S1_Tarn.json.corrupt-")) aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        // The fixture's fake wall clock stands at 1 700 000 000 s: 2023-11-14 22:13:20 UTC.
        EXPECT_EQ(aside[0].filename(), "ty_save_S1_Tarn.json.corrupt-20231114T221320Z");
        EXPECT_EQ(slurp(aside[0]), c.text);
        EXPECT_TRUE(log.contains("damaged save file " + save_file().string() + " kept as " + aside[0].string()));
        // The next write starts a new file and leaves the player's record where it was put.
        EXPECT_NE(slurp(save_file()).find("\"received_cursors\":{\"0\":{\"index\":0"), std::string::npos);
        EXPECT_EQ(slurp(aside[0]), c.text);
        core->save.client_window_lines.clear();
    }
}

TEST_F(PersistFixture, ASecondDamagedFileInTheSameSecondGetsItsOwnName) {
    rio::set_resume_verdict(2);
    load(0, 10);
    for (const std::string text : {"not json", "still not json"}) {
        flush_save_writes();  // the damage comes after the last write
        spit(save_file(), text);
        arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                       core->seed, std::nullopt);
        bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
        unbind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
        rio::set_resume_verdict(2);
    }
    const fs::path first = h.dir.path() / "ty_save_S1_Tarn.json.corrupt-20231114T221320Z";
    const fs::path second = h.dir.path() / "ty_save_S1_Tarn.json.corrupt-20231114T221320Z-1";
    EXPECT_EQ(slurp(first), "not json");
    EXPECT_EQ(slurp(second), "still not json");
}

// A save-state file that is there but cannot be opened (a sharing violation or an access error
// would do the same; here the link to the player's record loops until the obstacle goes away).
// Defaults written over it would hand the whole stream out again once it can be read.
TEST_F(PersistFixture, ASaveFileThatCannotBeOpenedIsLeftAsItIsAndNoCursorIsBoundInItsPlace) {
    const fs::path record = h.dir.path() / "kept" / "ty_save_S1_Tarn.json";
    fs::create_directories(record.parent_path());
    spit(record, R"({"received_cursors":{"2":{"index":5,"play_time_ms":5000}}})");
    const std::string kept = slurp(record);
    const fs::path hop = h.dir.path() / "hop";
    fs::create_symlink(save_file(), hop);
    fs::create_symlink(hop, save_file());

    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    EXPECT_TRUE(core->save.save_armed);
    EXPECT_FALSE(core->save.save_path);
    const std::string warning = "save file " + save_file().string() + " cannot be read (" +
                                std::make_error_code(std::errc::too_many_symbolic_link_levels).message() +
                                ") -- save persistence OFF for this session, the file is left as it is and received "
                                "items wait for a session that can read it";
    EXPECT_EQ(log.messages(ks_base::log::Level::Warn), std::vector<std::string>{warning});

    // The character that owns the record plays on: no cursor is bound (so nothing is granted)
    // and nothing is written.
    load(2, 6000);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_FALSE(core->receive.bound_character);
    EXPECT_FALSE(grant_gate(core->receive, core->world));
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    unbind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_TRUE(fs::is_symlink(save_file()));
    EXPECT_EQ(fs::read_symlink(save_file()), hop);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(h.dir.path())) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<fs::path>{"hop", "kept", "ty_save_S1_Tarn.json"}));

    // Once the file can be read, the next session resumes where the record stands.
    fs::remove(hop);
    fs::create_symlink(record, hop);
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->receive.bound_character, 2);
    EXPECT_EQ(core->receive.granted_through, 5);
}

// The store keeps its place whatever became of the save-state file: a session without one (here
// it cannot be read) must not record deliveries where a later session with one does not look.
TEST_F(PersistFixture, TheReconcileStoreLiesInTheClientsFolderWithOrWithoutASaveStateFile) {
    const fs::path store = h.dir.path() / "reconcile.json";
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    ASSERT_TRUE(core->save.save_path);
    EXPECT_EQ(reconcile_store_path(core->save), store);

    fs::create_symlink(save_file(), h.dir.path() / "hop");
    fs::create_symlink(h.dir.path() / "hop", save_file());
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    ASSERT_FALSE(core->save.save_path);
    EXPECT_EQ(reconcile_store_path(core->save), store);
}

// --- binding ---------------------------------------------------------------------------------

struct BindCase {
    const char* name;
    const char* file;          // the save-state file's text, or empty for none
    std::uint8_t verdict;      // the reconciler's resume verdict
    std::uint32_t play_time;   // the loaded character's
    std::optional<std::int64_t> cursor;  // none: stays unbound
    const char* mode;
    std::int64_t legacy_after;
};

class Binding : public PersistFixture, public ::testing::WithParamInterface<BindCase> {};

TEST_P(Binding, DecidesTheCursorOfTheLoadedCharacter) {
    const BindCase& c = GetParam();
    if (*c.file) spit(save_file(), c.file);
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    rio::set_resume_verdict(c.verdict);
    load(3, c.play_time);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);

    if (!c.cursor) {
        EXPECT_FALSE(core->receive.bound_character);
        EXPECT_FALSE(log.contains("receive cursor bound"));
        return;
    }
    ASSERT_EQ(core->receive.bound_character, 3);
    EXPECT_EQ(core->receive.granted_through, *c.cursor);
    EXPECT_EQ(core->receive.hooks_through, 0);
    EXPECT_EQ(core->save.last_saved_cursor, static_cast<std::uint64_t>(*c.cursor));
    EXPECT_EQ(core->receive.legacy_received_index, c.legacy_after);
    EXPECT_TRUE(log.contains(fmt::format("receive cursor bound: KS save slot 3, play_time_ms={}, received_through={} ({})",
                                         c.play_time, *c.cursor, c.mode)));
    const auto written = ks_logic::save_state::from_json(slurp(save_file()));
    EXPECT_EQ(written.received_cursors.at(3), (ks_logic::save_state::ReceiveCursor{*c.cursor, c.play_time}));
    EXPECT_EQ(written.last_received_index, c.legacy_after);
}

constexpr const char* kStored = R"({"received_cursors":{"3":{"index":40,"play_time_ms":1000000}}})";
constexpr const char* kLegacy = R"({"last_received_index":12})";

INSTANTIATE_TEST_SUITE_P(
    Modes, Binding,
    ::testing::Values(
        BindCase{"NoFile", "", 0, 5, 0, "fresh character", 0},
        BindCase{"HalfThePlayTimeResumes", kStored, 0, 500000, 40, "same character resume", 0},
        BindCase{"LessThanHalfIsANewCharacter", kStored, 0, 400000, 0, "fresh character", 0},
        BindCase{"VerdictOneResumesToo", kStored, 1, 2000000, 40, "same character resume", 0},
        BindCase{"VerdictTwoIsAlwaysFresh", kStored, 2, 2000000, 0, "fresh character", 0},
        BindCase{"LegacyCursorMigratesOnVerdictOne", kLegacy, 1, 5, 12, "legacy cursor migration", 0},
        BindCase{"LegacyCursorWaitsForAVerdict", kLegacy, 0, 5, std::nullopt, "", 12},
        BindCase{"LegacyCursorIsNotForAFreshCharacter", kLegacy, 2, 5, 0, "fresh character", 12},
        BindCase{"ANegativeStoredCursorResumesAtZero",
                 R"({"received_cursors":{"3":{"index":-8,"play_time_ms":10}}})", 0, 10, 0,
                 "same character resume", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PersistFixture, BindingWaitsForACharacterAndForArming) {
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);  // not armed
    EXPECT_FALSE(core->receive.bound_character);
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);  // no character
    EXPECT_FALSE(core->receive.bound_character);
    load(1, 100);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->receive.bound_character, 1);
    core->receive.granted_through = 5;
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks,
                        core->session_start);  // already bound: untouched
    EXPECT_EQ(core->receive.granted_through, 5);
}

TEST_F(PersistFixture, AFreshCharacterStartsItsSlotsBingoStateEmpty) {
    spit(save_file(),
         R"({"bingo_earned":{"x:1":[1],"y:21":[2],"z:1x":[3]},)"
         R"("bingo_acquired":{"x:1":{"initialized":true}}})");
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    ASSERT_EQ(core->bingo.bingo_acquired.size(), 1u);
    load(1, 100);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->bingo.bingo_earned.size(), 2u);
    EXPECT_FALSE(core->bingo.bingo_earned.contains("x:1"));
    EXPECT_TRUE(core->bingo.bingo_earned.contains("y:21"));
    EXPECT_TRUE(core->bingo.bingo_earned.contains("z:1x"));
    EXPECT_TRUE(core->bingo.bingo_acquired.empty());
}

TEST_F(PersistFixture, WithheldRunesGoBackToTheirOwnCharacterOnly) {
    constexpr const char* kFile = R"({"received_cursors":{"3":{"index":4,"play_time_ms":1000}},)"
                                  R"("withheld_runes":{"3":5000,"4":70}})";
    kestrune_tessary::deathlink::test_support::reset_process_state();
    // The same character: its restore starts over, the entry stays until the restore ends.
    spit(save_file(), kFile);
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(3, 1000);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_TRUE(kestrune_tessary::deathlink::withholding());
    EXPECT_EQ(kestrune_tessary::deathlink::lock_state().state.runes_to_restore, 5000u);
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).withheld_runes.size(), 2u);
    kestrune_tessary::deathlink::test_support::reset_process_state();

    // A fresh character in the slot: no claim, and the entry goes.
    unbind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    spit(save_file(), kFile);
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(3, 10);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_FALSE(kestrune_tessary::deathlink::withholding());
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).withheld_runes,
              (std::map<std::int32_t, std::uint32_t>{{4, 70}}));
}

// The runes a DeathLink kill withholds reach the disk before the kill writes 0, and the frame does
// not wait for the disk: while the writer is busy the kill stays pending.
TEST_F(PersistFixture, AnIncomingKillWaitsForItsWithheldRunesOnTheDiskNotOnTheFrame) {
    namespace dl = kestrune_tessary::deathlink;
    dl::test_support::reset_process_state();
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(3, 1000);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    flush_save_writes();
    world.set_runes(1000);
    core->driver.death_link_override = true;
    ASSERT_TRUE(dl::admit_inbound());

    // The writer is busy with another file until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto busy = std::make_shared<std::promise<void>>();
    std::future<void> writer_busy = busy->get_future();
    submit_save_write(h.dir.path() / "other.json", SaveTextMaker([released, busy] {
                          busy->set_value();
                          released.wait_for(std::chrono::seconds(20));
                          return std::string("{}");
                      }));
    ASSERT_EQ(writer_busy.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    death_link_phase(tick_context(*core), core->seed, core->receive, core->save, [&] { write_save_state(*core); });
    death_link_phase(tick_context(*core), core->seed, core->receive, core->save, [&] { write_save_state(*core); });
    EXPECT_GT(world.hp(), 0) << "the kill landed before its runes were on the disk";
    EXPECT_EQ(world.runes(), 1000u);
    EXPECT_TRUE(dl::kill_pending());
    release.set_value();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (world.hp() > 0 && std::chrono::steady_clock::now() < deadline) {
        death_link_phase(tick_context(*core), core->seed, core->receive, core->save, [&] { write_save_state(*core); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(world.hp(), 0);
    EXPECT_EQ(world.runes(), 0u);
    // A crash now: the file as it stands, without waiting for the writer, holds the runes.
    std::ifstream in(save_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(ks_logic::save_state::from_json(text.str()).withheld_runes,
              (std::map<std::int32_t, std::uint32_t>{{3, 1000}}));
    dl::test_support::reset_process_state();
}

// A write that cannot finish (a disk that hangs) holds a bounded flush, what the process's end
// makes, no longer than its limit: it says the write is still out, and the write lands later.
TEST_F(PersistFixture, ABoundedFlushGivesUpOnAWriteThatCannotFinish) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto busy = std::make_shared<std::promise<void>>();
    std::future<void> writer_busy = busy->get_future();
    const fs::path stuck = h.dir.path() / "stuck.json";
    submit_save_write(stuck, SaveTextMaker([released, busy] {
                          busy->set_value();
                          released.wait();
                          return std::string("{}");
                      }));
    ASSERT_EQ(writer_busy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(kestrune_tessary::runtime::flush_save_writes_within(std::chrono::milliseconds(10)));
    EXPECT_FALSE(fs::exists(stuck));
    release.set_value();
    EXPECT_TRUE(kestrune_tessary::runtime::flush_save_writes_within(std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(stuck));
}

// --- writing ---------------------------------------------------------------------------------

TEST_F(PersistFixture, TheFileIsCompactWithSortedKeysAndAnEmptyNotifyList) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(3, 1234);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(slurp(save_file()),
              R"({"bingo_acquired":{},"bingo_earned":{},"flag_poll_baseline":[],"last_received_index":0,)"
              R"("notify_granted":[],"progressive_counter":{},"progressive_high_index":-1,)"
              R"("received_cursors":{"3":{"index":0,"play_time_ms":1234}},"starting_left_slots_normalized":true,)"
              R"("starting_left_slots_pending":false,"traps_received_through":0})");
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(h.dir.path())) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<fs::path>{"ty_save_S1_Tarn.json"}) << "no temporary left behind";
}

TEST_F(PersistFixture, EntriesDroppedOnLoadAreAbsentFromTheNextWrite) {
    spit(save_file(), R"({"received_cursors":{"abc":{"index":1,"play_time_ms":1},"4":{"index":9},)"
                      R"("5":{"index":2,"play_time_ms":7}},"notify_granted":[1,2]})");
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(0, 1);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    const std::string text = slurp(save_file());
    EXPECT_NE(text.find(R"("received_cursors":{"0":{"index":0,"play_time_ms":1},"5":{"index":2,"play_time_ms":7}})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("notify_granted":[])"), std::string::npos);
}

TEST_F(PersistFixture, AWriteKeepsTheLongerOfTheStoredAndTheLivePlayTime) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(2, 1000);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);

    core->receive.granted_through = 4;
    persist_test::sim::set_play_time(world, 5000);
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->receive.received_cursors.at(2), (ks_logic::save_state::ReceiveCursor{4, 5000}));

    // An older copy of the same save reloaded: the recorded play time does not go back.
    persist_test::sim::set_play_time(world, 3000);
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->receive.received_cursors.at(2).play_time_ms, 5000u);

    // Another slot's character is loaded while the cursor is still bound to slot 2.
    game_man.set_save_slot(6);
    persist_test::sim::set_play_time(world, 9000);
    core->receive.granted_through = 5;
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->receive.received_cursors.at(2), (ks_logic::save_state::ReceiveCursor{5, 5000}));
    EXPECT_FALSE(core->receive.received_cursors.contains(6));
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).received_cursors.at(2).index, 5);
}

TEST_F(PersistFixture, WritesInQuickSuccessionAllLandAndAnotherPathGetsItsOwnFile) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(3, 1234);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    // One write a frame, as in a sync: each comes while the writer is busy or just done.
    for (std::int64_t cursor = 1; cursor <= 20; ++cursor) {
        core->receive.granted_through = cursor;
        write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    }
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).received_cursors.at(3).index, 20);

    // The path the writes parsed before is not reused for another one.
    const fs::path other = h.dir.path() / "elsewhere.json";
    core->save.save_path = other.string();
    core->receive.granted_through = 21;
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(other)).received_cursors.at(3).index, 21);
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).received_cursors.at(3).index, 20);
}

// The disk turns the write away (through the platform's write seam, as a full disk does): the file
// stays as it was, the failure is logged once, and the write is made again until it lands.
TEST_F(PersistFixture, AFailedWriteLeavesTheFileAsItWasAndIsMadeAgainUntilItLands) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(0, 1);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    const std::string before = slurp(save_file());
    std::atomic<int> refused{0};
    platform::os::set_write_fault([&, target = save_file()](const fs::path& file) {
        if (file != target) return 0;
        ++refused;
        return ENOSPC;
    });
    core->receive.granted_through = 3;
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refused.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(refused.load(), 3) << "never made again";
    EXPECT_TRUE(save_state_writes_failing(core->save));
    EXPECT_EQ(slurp(save_file()), before);
    EXPECT_EQ(log.count("save persistence: write " + save_file().string() + "."), 1u);
    EXPECT_TRUE(log.contains(".tmp FAILED: No space left on device"));
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(h.dir.path())) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<fs::path>{"ty_save_S1_Tarn.json"}) << "no temporary left behind";

    platform::os::set_write_fault({});
    while (save_state_writes_failing(core->save) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).received_cursors.at(0).index, 3);
}

// At the process's end a write the full disk keeps turning away is tried once more at once, its
// back-off cut short, and not waited for after that attempt failed: the end goes on (here with a
// limit no disk would need), and the text lands at the next attempt once the disk has room.
TEST_F(PersistFixture, TheProcessEndTriesAFailingWriteOnceMoreAndDoesNotWaitForItAgain) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(0, 1);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    std::atomic<int> refused{0};
    platform::os::set_write_fault([&, target = save_file()](const fs::path& file) {
        if (file != target) return 0;
        ++refused;
        return ENOSPC;
    });
    struct FaultGone {
        ~FaultGone() { platform::os::set_write_fault({}); }
    } fault_gone;
    core->receive.granted_through = 3;
    write_save_state(core->save, core->receive, core->bingo, core->checks, core->session_start);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refused.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(refused.load(), 2);
    const int before = refused.load();
    EXPECT_FALSE(kestrune_tessary::runtime::flush_save_writes_within(std::chrono::hours(1)));
    EXPECT_GT(refused.load(), before);

    platform::os::set_write_fault({});
    EXPECT_TRUE(kestrune_tessary::runtime::flush_save_writes_within(std::chrono::hours(1)));
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).received_cursors.at(0).index, 3);
}

TEST_F(PersistFixture, AFailedRenameIsLogged) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    fs::create_directories(save_file() / "occupied");  // the target is a folder that is not empty
    load(0, 1);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    flush_save_writes();
    EXPECT_TRUE(log.contains("save persistence: rename " + save_file().string() + "."));
    EXPECT_TRUE(log.contains(".tmp -> " + save_file().string() + " FAILED: "));
}

TEST_F(PersistFixture, LeavingTheWorldSavesThenUnbinds) {
    arm_save_state(tick_context(*core), core->save, core->receive, core->bingo, core->checks, core->session_start,
                   core->seed, std::nullopt);
    load(4, 100);
    rio::set_resume_verdict(1);
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    core->receive.granted_through = 6;
    core->receive.hooks_through = 6;
    core->receive.receive_repair = ReceiveRepair{1, 2};

    unbind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_FALSE(core->receive.bound_character);
    EXPECT_EQ(core->receive.granted_through, 0);
    EXPECT_EQ(core->receive.hooks_through, 0);
    EXPECT_EQ(core->save.last_saved_cursor, kUnknownSavedCursor);
    EXPECT_FALSE(core->receive.receive_repair);
    EXPECT_EQ(rio::resume_verdict(), 0);
    EXPECT_EQ(ks_logic::save_state::from_json(slurp(save_file())).received_cursors.at(4).index, 6);

    // The same character comes back and resumes where it left.
    bind_receive_cursor(core->save, core->receive, core->bingo, core->checks, core->session_start);
    EXPECT_EQ(core->receive.granted_through, 6);
}

// --- the character identity ------------------------------------------------------------------

TEST_F(PersistFixture, TheCharacterIsKnownOnceItIsFullyInTheWorld) {
    EXPECT_EQ(rio::character_identity(), std::nullopt);  // no character
    load(9, 777);
    EXPECT_EQ(rio::character_identity(), (rio::CharacterIdentity{9, 777}));

    game_man.set_save_slot(10);  // the host has no such slot
    EXPECT_EQ(rio::character_identity(), std::nullopt);
    game_man.set_save_slot(0);
    EXPECT_EQ(rio::character_identity(), (rio::CharacterIdentity{0, 777}));

    kestrune_tessary::detour::advance_inventory_epoch();  // a world edge retired the pointer
    EXPECT_EQ(rio::character_identity(), std::nullopt);
    kestrune_tessary::detour::prime_inventory_ptr();
    EXPECT_TRUE(rio::character_identity());

    world.leave_world();
    EXPECT_EQ(rio::character_identity(), std::nullopt);
}

TEST_F(PersistFixture, WithoutGameManThereIsNoCharacter) {
    load(1, 1);
    host.remove_singleton("GameMan");
    EXPECT_EQ(rio::character_identity(), std::nullopt);
}

}  // namespace save_persistence_test
