/*
 * Checks the lines the mod stack report logs, the icon verdict it leaves behind and the check that
 * refuses to start beside an incompatible DLL. The report tests build real folders under a scratch
 * root but pass the loader kind, module list and system root in as plain values, so nothing
 * depends on the process running the tests. Each report runs under a log capture whose lines are
 * then compared as text. icon_override_status takes no argument and gives the verdict of the
 * latest report, so it is read after one. The incompatibility check gets its module list and its
 * wait as callables, which lets its polling run without real delays.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks_test/temp_dir.hpp"
#include "ks_base/log.hpp"
#include "shared/mod_stack.hpp"

namespace mod_stack_test {

namespace fs = std::filesystem;
namespace ms = shared::mod_stack;
using ks_base::log::Level;

// A mod directory two levels below a scratch root: root/grand/parent/mod.
class ModStack : public ::testing::Test {
protected:
    // Creates the whole chain root/grand/parent/mod at once, so tests can put files at each level
    // without making folders first.
    void SetUp() override { fs::create_directories(mod()); }
    fs::path grand() const { return root_ / "grand"; }
    fs::path parent() const { return grand() / "parent"; }
    fs::path mod() const { return parent() / "mod"; }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // report looks at it. Only names matter to these tests, not the content.
    static void file(const fs::path& p) { std::ofstream(p) << "x"; }

    // Runs one report over mod() and returns its lines in order, marked "W " for warnings and "I "
    // for every other level. Callers compare the mark together with the text, so a line logged at
    // the wrong level fails too.
    std::vector<std::string> run(int loader_kind, std::vector<fs::path> modules = {},
                                 std::optional<std::string> system_root = std::nullopt) {
        // Has to exist before report_with runs, or the lines would go by uncaptured.
        ks_base::log::Capture capture;
        ms::ReportInputs in;
        in.mod_directory = mod();
        in.loader_kind = loader_kind;
        // Holds its own copy of the list, so the callable doesn't depend on the lifetime of the
        // parameter.
        in.loaded_modules = [modules] { return std::expected<std::vector<fs::path>, ks_base::Error>(modules); };
        in.system_root = system_root;
        ms::report_with(in);
        std::vector<std::string> out;
        for (auto& l : capture.lines()) {
            // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be
            // used in a function that returns one.
            EXPECT_EQ(l.target, "shared::mod_stack");
            out.push_back(std::string(l.level == Level::Warn ? "W " : "I ") + l.message);
        }
        return out;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Matching a prefix lets a caller give just the telling start of a long line and still check
    // how often it appears.
    static std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
    }
    ks_test::TempDir temp_{"ks-modstack"};
    // Bound to temp_, so it must stay declared after it: members are initialised in order of
    // declaration.
    const fs::path& root_ = temp_.path();
};

// Covers each group with one mod directory: Param/ and Paramset.bin are data, menu/ is ambiguous,
// the log, the DLL and the tables file are ours, and the rest is other. Folders are shown with a
// trailing slash. The files are created out of order while the lists come out sorted by byte
// value, capitals first: Log before kestrune_tessary.dll.
TEST_F(ModStack, TheModDirectorysEntriesAreSortedIntoDataOursMenuAndOther) {
    fs::create_directories(mod() / "Param");
    file(mod() / "Paramset.bin");
    file(mod() / "Log");
    fs::create_directories(mod() / "menu");
    file(mod() / "x.tables.json");
    file(mod() / "kestrune_tessary.dll");
    file(mod() / "readme.txt");
    fs::create_directories(mod() / "zz");
    auto lines = run(1);
    const std::string dir = mod().string();
    const std::vector<std::string> expected_start = {
        "I mod stack: loader = non-mh3 (ModWeaver2 or a host randomizer); using this DLL's own directory",
        "I mod stack: mod directory = " + dir,
        "I mod stack: THIRD-PARTY DATA MOD at mod directory (" + dir + ") -- Param/, Paramset.bin.",
        "I mod stack: a co-loaded data mod is SUPPORTED (quill's enemy rando is the expected case), but treat this "
        "session as NON-VANILLA: enemy/arena bindings, params, ESD talk scripts and FMG strings may not be the game's "
        "own. Do not use this session as an oracle for vanilla ids.",
    };
    // Guards the iterator arithmetic below, both begin() + 4 and end() - 3. Those two numbers must
    // be kept equal to the sizes of the expected lists.
    ASSERT_GE(lines.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected_start);
    // The top-level menu/ folder is the one that counts for the icon override's hand install.
    EXPECT_TRUE(has(lines, "I mod stack: a top-level menu/ is present under a non-mh3 loader, so the TY flower icon "
                           "override looks installed by hand. NOT VERIFIED -- we can see the folder, not the sprite "
                           "sheet inside it."));
    const std::vector<std::string> expected_end = {
        "I mod stack: ambiguous (ours ships these under ty-package/, so a top-level copy is foreign or a flattened "
        "install): menu/",
        "I mod stack: ours = [Log, kestrune_tessary.dll, x.tables.json]",
        "I mod stack: other = [readme.txt, zz/]",
    };
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected_end);
    EXPECT_EQ(ms::icon_override_status(), 1);
}

// The two option files differ in case and sit at different levels, yet give one line with one
// name. They mark a randomizer without counting as data files, so the line about finding no data
// must appear as well.
TEST_F(ModStack, FingerprintsAreCollectedOnceAcrossLevels) {
    file(parent() / "seed.randomizeopt");
    file(grand() / "Other.RandomizeOpt");
    fs::create_directories(grand() / "dir.randomizeopt");  // a folder's display name ends in "/"
    auto lines = run(1);
    EXPECT_EQ(count_prefix(lines, "I mod stack: fingerprinted randomizer(s): "), 1u);
    EXPECT_TRUE(has(lines, "I mod stack: fingerprinted randomizer(s): thequillsmith KS Randomizer"));
    EXPECT_TRUE(has(lines, "I mod stack: no third-party data files in our mod directory or its 2 parents. NOTE a "
                           "DLL-only mod, or a data mod installed further away, is still invisible here."));
    EXPECT_TRUE(has(lines, "I mod stack: ours = []"));
}

// The loader kind is decided first: 0 gives verdict 0 whether or not there is a menu folder, and 2
// gives 3. Only kind 1 depends on the folders, with verdict 1 for a menu folder, in either case of
// its first letter and even two levels up, and 2 without one.
TEST_F(ModStack, TheIconVerdictFollowsTheLoaderAndTheMenuFolders) {
    struct Case {
        const char* name;
        int loader;
        bool menu_in_grandparent;
        bool data_in_parent;
        std::uint8_t verdict;
        // Only the start of the line, level mark included.
        const char* line;
    } cases[] = {
        {"mh3", 0, false, false, 0, "I mod stack: TY flower icon override applies (mh3 read ty.mh3's package line)."},
        {"mh3 with menu", 0, true, false, 0, "I mod stack: TY flower icon override applies (mh3 read ty.mh3's package line)."},
        {"own directory, Menu two up", 1, true, false, 1, "I mod stack: a top-level menu/ is present under a non-mh3"},
        {"own directory, no menu", 1, false, true, 2, "W mod stack: THE TY FLOWER ICON OVERRIDE IS NOT LOADED."},
        {"not located", 2, true, false, 3,
         "I mod stack: TY flower icon override status unknown (loader or directory unresolved)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row has to clear what the row before
        // created. A Menu left over from the third row would turn the fourth row's verdict from 2
        // into 1. Removing a folder that isn't there is no error.
        fs::remove_all(grand() / "Menu");
        fs::remove_all(parent() / "map");
        if (c.menu_in_grandparent) fs::create_directories(grand() / "Menu");
        if (c.data_in_parent) fs::create_directories(parent() / "map");
        auto lines = run(c.loader);
        EXPECT_EQ(ms::icon_override_status(), c.verdict);
        EXPECT_EQ(count_prefix(lines, c.line), 1u) << ::testing::PrintToString(lines);
        if (c.verdict == 2) {
            // The fix names the package folder and the first level that had data.
            EXPECT_TRUE(has(lines, "W mod stack: to fix it, copy the `menu` folder from " + (mod() / "ty-package").string() +
                                       " into " + parent().string() +
                                       ", then relaunch. (Re-running the host randomizer may overwrite its own output "
                                       "folder, so re-copy if the telescopes come back.)"));
            // mod() itself is empty in this table, so the parent is the first level with data and
            // is counted as 1 up.
            EXPECT_TRUE(has(lines, "I mod stack: THIRD-PARTY DATA MOD at 1 level(s) up (" + parent().string() + ") -- map/."));
        }
    }
}

// Failures of the directory and of the module list become lines of their own, and neither keeps
// the other from being reported.
TEST_F(ModStack, UnreadableAndUnresolvedDirectoriesBecomeLines) {
    const fs::path missing = mod() / "gone";
    {
        // The inner block ends this capture before the next one starts, so the exact comparison at
        // the end sees only the second report.
        ks_base::log::Capture capture;
        ms::ReportInputs in;
        in.mod_directory = missing;
        in.loader_kind = 1;
        in.loaded_modules = [] { return std::expected<std::vector<fs::path>, ks_base::Error>(std::unexpected(ks_base::Error("snapshot failed"))); };
        ms::report_with(in);
        auto lines = capture.messages();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "mod stack: mod directory (" + missing.string() + ") not readable (No such file or directory)"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "mod stack: loaded-module list unavailable (snapshot failed)"),
                  lines.end());
        // Its parents are still scanned; no ours/other lines for an unreadable mod directory.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("mod stack: ours", 0) == 0; }), 0);
    }
    ks_base::log::Capture capture;
    ms::ReportInputs in;
    in.mod_directory = std::unexpected(ks_base::Error("failed to locate mod directory"));
    in.loader_kind = 2;
    ms::report_with(in);
    // Compares the whole output: with no directory the report ends after these two lines and says
    // nothing about modules.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "mod stack: loader = unknown (mod directory never resolved)",
                                      "mod stack: mod directory unresolved (failed to locate mod directory); cannot "
                                      "probe for co-loaded mods"}));
}

// The 6 counts all modules, the 3 only the distinct names listed. KERNEL32.DLL is inside the
// Windows directory although the case differs, the two dinput8.dll files share one entry, and the
// path ending in a backslash has no file name to show. On POSIX systems std::filesystem treats a
// backslash as an ordinary character, so these names can't come from path::filename there.
TEST_F(ModStack, ModulesOutsideTheWindowsDirectoryAndShuffleHelperAreNamed) {
    const std::vector<fs::path> modules = {
        "C:\\Games\\Kestrune\\kestrune.exe", "C:\\WINDOWS\\System32\\KERNEL32.DLL", "C:\\Mods\\a\\dinput8.dll",
        "C:\\Mods\\b\\dinput8.dll",          "D:\\rando\\ShuffleHelper.DLL",        "C:\\odd\\",
    };
    auto lines = run(1, modules, "C:\\Windows");
    EXPECT_TRUE(has(lines, "I mod stack: 6 module(s) loaded, 3 from outside the Windows directory: [ShuffleHelper.DLL, "
                           "dinput8.dll, kestrune.exe]"));
    EXPECT_TRUE(has(lines, "W mod stack: D:\\rando\\ShuffleHelper.DLL IS LOADED -- it hooks item granting and can leave "
                           "a connected Tessary game unable to receive items."));
    // Without SystemRoot every module is outside.
    lines = run(1, modules);
    EXPECT_TRUE(has(lines, "I mod stack: 6 module(s) loaded, 4 from outside the Windows directory: [KERNEL32.DLL, "
                           "ShuffleHelper.DLL, dinput8.dll, kestrune.exe]"));
}

// A loaded DLL is refused on the first look. If it is only found as a file, the check looks up to
// 21 times with 20 waits of 50 ms between, 1000 ms in all, to catch a loader that brings it in
// late. With neither, one look is enough.
TEST(CheckIncompatible, ALoadedShuffleHelperRefusesAtOnceAndAFileBesideIsGivenAboutASecond) {
    const std::string refusal =
        "ShuffleHelper.dll is incompatible with Kestrune Tessary. It hooks item granting and can leave a connected "
        "game unable to receive TY items.\n\n"
        "Remove ShuffleHelper.dll from the randomizer DLL list/output, then relaunch Kestrune.\n\n"
        "The Tessary client has not started.";
    ks_test::TempDir temp("ks-incompatible");
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "mod");
    struct Case {
        const char* name;
        bool file_beside;
        // The look from which the DLL is in the list. With 5 the first four looks miss it, so the
        // refusal comes after 4 waits, or 200 ms.
        int loaded_at_look;  // 0: never
        // A list that can't be read counts as "not seen": the check keeps trying and lets the
        // client start when the looks run out.
        bool list_fails;
        int looks;
        bool refused;
    } cases[] = {
        {"loaded, no file", false, 1, false, 1, true},
        {"neither", false, 0, false, 1, false},
        {"file beside, never loaded", true, 0, false, 21, false},
        {"file beside, loaded by the mod loader later", true, 5, false, 5, true},
        {"file beside, list unavailable", true, 0, true, 21, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one folder, so a file left by an earlier row would make a "no file" row
        // poll.
        fs::remove(dir / "SHUFFLEHELPER.dll");
        if (c.file_beside) std::ofstream(dir / "SHUFFLEHELPER.dll") << "x";  // in the mod directory's parent
        int looks = 0, waits = 0;
        // The return type is spelled out because the returns have different types, which a lambda
        // can't deduce.
        auto list = [&]() -> std::expected<std::vector<fs::path>, ks_base::Error> {
            ++looks;
            if (c.list_fails) return std::unexpected(ks_base::Error("no list"));
            std::vector<fs::path> m = {"C:\\Games\\kestrune.exe"};
            // Case and folder differ from the file beside the mod, so the match has to rest on the
            // name alone, ignoring case.
            if (c.loaded_at_look != 0 && looks >= c.loaded_at_look) m.push_back("D:\\x\\shufflehelper.DLL");
            return m;
        };
        // Only counts and checks the interval; no time passes in the test.
        auto wait = [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d, std::chrono::milliseconds(50));
            ++waits;
        };
        auto result = ms::check_incompatible_with(fs::path(dir / "mod"), list, wait);
        EXPECT_EQ(result.has_value(), c.refused);
        if (result) {
            EXPECT_EQ(*result, refusal);
        }
        EXPECT_EQ(looks, c.looks);
        // Waits fall between looks, so there is none before the first or after the last.
        EXPECT_EQ(waits, c.looks - 1);
    }
}

}  // namespace mod_stack_test
