// The start-up save backup over temporary folders: every failure row with its line and outcome,
// the save left untouched, and the copy, naming and pruning of a successful run.

#include "kestrune_tessary/integrations/save_backup.hpp"

#include "ks_test/temp_dir.hpp"
#include "ks_base/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace save_backup_run_test {

namespace fs = std::filesystem;
namespace sb = kestrune_tessary::save_backup;
using ks_base::log::Level;

// Formats in local time, so tests that build an expected backup name get the zone of the machine
// they run on. The result is 19 characters, well inside the 32-byte buffer, and strftime's return
// value leaves out the terminator, which makes it the string's exact length.
std::string stamp_of(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&tt, &local);
    char buffer[32];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local));
}

// Creates missing parent folders and replaces what the file held. The stream is a temporary that
// closes at the end of its statement, so the bytes are on file before the time is set; a later
// close could overwrite that time.
void write(const fs::path& path, std::string_view text, std::optional<std::int64_t> mtime = std::nullopt) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (mtime) {
        const auto system = std::chrono::system_clock::time_point(std::chrono::seconds(*mtime));
        fs::last_write_time(path, std::chrono::file_clock::from_sys(system));
    }
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists direct entries only, folders included. A missing folder, or a path that is not a folder,
// sets the error code and gives an empty set, so callers need not check for existence first.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// Each test gets its own temporary tree, but the recorded outcome is shared by the whole process,
// hence the reset both before and after. The paths build on one another, so their declaration
// order matters. Only the mods folder is created up front; the save and backup folders exist once
// a test or the run makes them.
class SaveBackupRun : public ::testing::Test {
public:
    ks_test::TempDir temp{"ks-save-backup"};
    fs::path mods = temp.path() / "mods";
    fs::path appdata = temp.path() / "roaming";
    fs::path saves = appdata / "Kestrune";
    fs::path backups = mods / "save-backups";
    // A fixed clock, handed to the run through its inputs, so that the name of the backup can be
    // predicted.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1741381509));

    void SetUp() override {
        fs::create_directories(mods);
        sb::record_outcome(sb::NotRun{});
    }
    void TearDown() override { sb::record_outcome(sb::NotRun{}); }

    // Kind 0 is used where the run should consult the ty.mh3 profile; with kind 1 it goes straight
    // to the newest save-shaped file.
    sb::RunInputs inputs(int loader_kind = 1) const {
        return sb::RunInputs{mods, loader_kind, appdata.string(), now};
    }
    std::string backup_name(const std::string& save) const { return fmt::format("{}.{}.bak", save, stamp_of(now)); }
};

TEST_F(SaveBackupRun, FailuresRecordTheirReasonAndLeaveTheSave) {
    struct Row {
        const char* what;
        // Receives both the fixture and the inputs, so a row can break either the folders on disk
        // or the values passed in.
        std::function<void(SaveBackupRun&, sb::RunInputs&)> arrange;
        // Only a part of the expected message, since several messages also carry temporary paths
        // that differ from run to run.
        const char* line;
        Level level;
        sb::SaveBackupOutcome outcome;
    };
    const std::vector<Row> rows{
        {"mod directory", [](auto&, sb::RunInputs& in) { in.mod_directory = std::unexpected(std::string("no loader")); },
         "save backup: mod directory unresolved (no loader); the active save is NOT backed up this session", Level::Error,
         sb::Failed{"mod directory unresolved: no loader"}},
        {"APPDATA unset", [](auto&, sb::RunInputs& in) { in.appdata.reset(); },
         "save backup: %APPDATA% is not set; cannot locate the Kestrune save directory, the active save is NOT backed "
         "up this session",
         Level::Error, sb::Failed{"%APPDATA% not set"}},
        {"APPDATA empty", [](auto&, sb::RunInputs& in) { in.appdata = ""; }, "save backup: %APPDATA% is not set",
         Level::Error, sb::Failed{"%APPDATA% not set"}},
        {"no save", [](SaveBackupRun& t, auto&) { write(t.saves / "notes.txt", "x"); },
         "save backup: no save-shaped file under", Level::Error, sb::Failed{"no save file found"}},
        {"empty save", [](SaveBackupRun& t, auto&) { write(t.saves / "ER0000.sl2", ""); },
         "is EMPTY (0 bytes) -- refusing to back up a corrupt-looking save; NOT backed up this session", Level::Error,
         sb::Failed{"ER0000.sl2 is 0 bytes"}},
        {"a folder named like a save",
         [](SaveBackupRun& t, auto&) { fs::create_directories(t.saves / "sub" / "ER0000.sl2"); },
         "save backup: 'ER0000.sl2' was enumerated but no readable file matches it now; NOT backed up", Level::Error,
         sb::Failed{"ER0000.sl2 vanished between scan and copy"}},
        {"backup folder blocked",
         [](SaveBackupRun& t, auto&) {
             write(t.saves / "ER0000.sl2", "save");
             // A regular file takes the folder's name. The valid save written first lets the run
             // get as far as creating the folder.
             write(t.mods / "save-backups", "a file where the folder goes");
         },
         "save backup: cannot create", Level::Error, sb::Failed{"backup dir creation failed: Not a directory"}},
        {"copy fails",
         [](SaveBackupRun& t, auto&) {
             write(t.saves / "ER0000.sl2", "save");
             // Puts a non-empty folder where the copy's temporary file would go, so the copy stops
             // with "File exists" before the final name appears.
             write(t.backups / (t.backup_name("ER0000.sl2") + ".partial") / "keep", "blocks the temporary copy");
         },
         "FAILED (File exists (os error 17)); the active save is NOT backed up this session. Check the save is not "
         "locked by another tool.",
         Level::Error, sb::Failed{"copy failed: File exists (os error 17)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Rows share one fixture, so both trees are cleared to keep one row's obstacle out of the
        // next. Removing mods takes the backup folder with it.
        fs::remove_all(saves);
        fs::remove_all(mods);
        fs::create_directories(mods);
        auto in = inputs();
        row.arrange(*this, in);
        // Taken after the row is arranged, because arranging is what creates the save.
        std::set<std::string> before = names_in(saves);
        ks_base::log::Capture capture;
        sb::run(in);
        EXPECT_EQ(sb::outcome(), row.outcome);
        // The failing step's line ends the run and is its only error.
        const auto lines = capture.lines();
        // Must stop the test here: the checks below call back() on this list, which is undefined
        // when it is empty.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(capture.messages(Level::Error).size(), 1u);
        EXPECT_EQ(lines.back().level, row.level);
        EXPECT_EQ(lines.back().target, "kestrune_tessary::save_backup");
        EXPECT_NE(lines.back().message.find(row.line), std::string::npos) << lines.back().message;
        EXPECT_EQ(sb::warn_failed(), "TY: save backup FAILED this session -- no recovery copy exists. Read the log.");
        EXPECT_EQ(names_in(saves), before);
        EXPECT_FALSE(names_in(backups).contains(backup_name("ER0000.sl2")));
    }
}

// The profile names a save that does not exist while another save does. The run must trust the
// profile and not fall back to ER0000.sl2, and it ends without creating a backup folder.
TEST_F(SaveBackupRun, FreshProfileIsNormal) {
    write(saves / "ER0000.sl2", "old save");
    // The quotes and the trailing comment must both be dropped to arrive at ER0000.co2.
    write(mods / "ty.mh3", "savefile = \"ER0000.co2\" # seamless\n");
    ks_base::log::Capture capture;
    sb::run(inputs(0));
    EXPECT_EQ(sb::outcome(), sb::SaveBackupOutcome(sb::FreshProfile{"ER0000.co2"}));
    EXPECT_EQ(capture.messages(Level::Info),
              std::vector<std::string>{"save backup: mh3 profile save 'ER0000.co2' does not exist yet (fresh profile, "
                                       "first launch) -- nothing to back up, and that is normal"});
    EXPECT_FALSE(sb::warn_failed());
    EXPECT_FALSE(fs::exists(backups));
}

TEST_F(SaveBackupRun, CopiesTheActiveSaveKeepingItsTime) {
    write(saves / "ER0000.sl2", "the save bytes", 1700000000);
    write(saves / "ER0000.co2", "older", 1600000000);
    write(mods / "ty.mh3", "savefile = ER0000.sl2\n");
    ks_base::log::Capture capture;
    sb::run(inputs(0));
    const fs::path copy = backups / backup_name("ER0000.sl2");
    EXPECT_EQ(sb::outcome(), sb::SaveBackupOutcome(sb::Done{copy}));
    EXPECT_EQ(read(copy), "the save bytes");
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(saves / "ER0000.sl2"));
    // Comparing the whole set also proves that no ".partial" file stays behind.
    EXPECT_EQ(names_in(backups), std::set<std::string>{backup_name("ER0000.sl2")});
    EXPECT_TRUE(capture.contains("save backup: active save = 'ER0000.sl2' (mh3 profile `savefile` line)"));
    EXPECT_TRUE(capture.contains(fmt::format("save backup: {} -> {} (14 bytes; 5 generation(s) kept, newest first)",
                                             (saves / "ER0000.sl2").string(), copy.string())));
    EXPECT_FALSE(sb::warn_failed());
}

TEST_F(SaveBackupRun, AnUnreadableProfileGivesNoAnswer) {
    write(saves / "ER0000.sl2", "save", 1700000000);
    // The explicit length is needed because the text holds zero bytes; built from the bare
    // literal, the string would end at the first one.
    write(mods / "ty.mh3", std::string("\xff\xfe\x00savefile\x00= \x80\x81\n[mods]\x01", 22));
    ks_base::log::Capture capture;
    sb::run(inputs(0));
    EXPECT_TRUE(capture.contains("save backup: active save = 'ER0000.sl2' (newest save-shaped file under"));
    EXPECT_TRUE(std::holds_alternative<sb::Done>(sb::outcome()));

    // A profile that is a folder cannot be read either.
    fs::remove(mods / "ty.mh3");
    fs::create_directories(mods / "ty.mh3");
    sb::run(inputs(0));
    // One capture spans both runs, so 2 means one fallback line from each.
    EXPECT_EQ(capture.count("(newest save-shaped file under"), 2u);
}

// The save's name alone cannot tell the two files apart, so the modification time decides, and the
// copied text shows which one was taken.
TEST_F(SaveBackupRun, OneNameInTwoFoldersCopiesTheNewerFile) {
    write(saves / "a" / "ER0000.sl2", "older account", 1600000000);
    write(saves / "b" / "ER0000.sl2", "newer account", 1700000000);
    ks_base::log::Capture capture;
    sb::run(inputs(1));
    EXPECT_EQ(read(backups / backup_name("ER0000.sl2")), "newer account");
    EXPECT_TRUE(capture.contains(fmt::format(
        "save backup: active save = 'ER0000.sl2' (newest save-shaped file under {}; non-mh3 loader, no profile to "
        "consult)",
        saves.string())));
}

// Five generations stay: the new copy, the one from the same second, and days 07, 06 and 05; days
// 04 to 01 go. The new copy keeps the save's time of 1000, which makes it older than those files,
// so it must be kept for being new and not for its time.
TEST_F(SaveBackupRun, PrunesOldGenerationsOfThisSaveOnly) {
    write(saves / "ER0000.sl2", "current", 1000);  // restored from long ago: older than every backup
    for (int i = 1; i <= 7; ++i) {
        write(backups / fmt::format("ER0000.sl2.2024-01-0{}_00-00-00.bak", i), "gen", 1700000000 + i);
    }
    // Shares the "ER0000.sl2." prefix but belongs to a save named ER0000.sl2.old.sl2. With time 1
    // it would be among the first to go if pruning matched on the prefix alone.
    write(backups / "ER0000.sl2.old.sl2.2020-01-01_00-00-00.bak", "another save's backup", 1);
    const fs::path folder = backups / "ER0000.sl2.2019-01-01_00-00-00.bak-2";
    write(folder / "inside", "a folder is never pruned");
    // Set after the file inside is written, since adding an entry updates the folder's own time.
    fs::last_write_time(folder, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1))));
    // Occupies the name this run would use, which forces the "-2" suffix expected below.
    write(backups / (backup_name("ER0000.sl2")), "same second as an earlier run", 1700000100);
    ks_base::log::Capture capture;
    sb::run(inputs(1));
    const std::string written = backup_name("ER0000.sl2") + "-2";
    EXPECT_EQ(sb::outcome(), sb::SaveBackupOutcome(sb::Done{backups / written}));
    const auto left = names_in(backups);
    const std::set<std::string> expected{
        written,
        backup_name("ER0000.sl2"),
        "ER0000.sl2.2024-01-07_00-00-00.bak",
        "ER0000.sl2.2024-01-06_00-00-00.bak",
        "ER0000.sl2.2024-01-05_00-00-00.bak",
        "ER0000.sl2.old.sl2.2020-01-01_00-00-00.bak",
        "ER0000.sl2.2019-01-01_00-00-00.bak-2",
    };
    EXPECT_EQ(left, expected);
    EXPECT_EQ(capture.count("save backup: pruned old generation ER0000.sl2.2024-01-0"), 4u);
    // The folder's name fits the pattern and its age puts it up for pruning, but removing it
    // fails. That is logged once and the outcome stays Done.
    EXPECT_EQ(capture.count("save backup: could not prune ER0000.sl2.2019-01-01_00-00-00.bak-2"), 1u);
    EXPECT_TRUE(std::holds_alternative<sb::Done>(sb::outcome()));
}

}  // namespace save_backup_run_test
