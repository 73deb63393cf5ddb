/*
 * Runs the mod directory search, the cache around it and the module-list calls against a scripted
 * list of loaded modules instead of the real process. Each test fills a FakeModules, puts it in
 * force with a ScopedModules and only then calls into shared::utils. The scope works on the same
 * object, so a later edit to the fake is seen by the next call. Tests of the search also capture
 * stdout, because the search prints its progress there and that text shows how often the list was
 * read.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_modules.hpp"
#include "shared/utils.hpp"

namespace mod_directory_test {

using shared::testing::FakeModules;
using shared::testing::ScopedModules;
using shared::utils::Path;

constexpr const char* kLibrary = "/games/kestrune/mods/ty/libkestrune_tessary.so";

// Index 0 is the game's executable, index 1 our own library, and the extras start at index 2.
// Tests that count modules or name one by index have to allow for those first two.
FakeModules with_modules(std::vector<std::string> extra) {
    FakeModules m;
    m.paths = {"/games/kestrune/kestrune.exe", kLibrary};
    // An index into paths, so it must be changed together with the position of kLibrary in the
    // line above.
    m.own = 1;
    for (auto& p : extra) m.paths.push_back(p);
    return m;
}

struct LocateCase {
    const char* name;
    std::vector<std::string> modules;
    std::string expected;
    // 0 goes with a directory worked out from the host library, 1 with the fallback to the folder
    // of kLibrary.
    int loader_kind;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LocateCase; failures then show the case's name instead of a dump of its bytes.
void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }

class LocateTable : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateTable, FindsTheModDirectory) {
    const auto& c = GetParam();
    auto m = with_modules(c.modules);
    ScopedModules scope(m);
    ::testing::internal::CaptureStdout();
    auto dir = shared::utils::locate_mod_directory();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Stops here on an error, since reading *dir without a value would be undefined; the chain
    // shows which step failed.
    ASSERT_TRUE(dir.has_value()) << dir.error().chain();
    EXPECT_EQ(*dir, Path(c.expected));
    EXPECT_EQ(shared::utils::mod_loader_kind(), c.loader_kind);
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test.
    EXPECT_EQ(out.rfind("Locating mod directory...\n", 0), 0u) << out;
}

// The file name goes first, then either the bin/win64 pair or a single folder:
// /games/mh3/bin/win64 gives /games/mh3, while /games/mh3/x/bin loses only bin and gives
// /games/mh3/x. The library's name is matched with its case, so the upper-case row falls back. The
// lambda turns each name into part of the test's name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ModDirectory, LocateTable,
    ::testing::Values(
        LocateCase{"bin_win64", {"/games/mh3/bin/win64/mh3_mod_host.dll"}, "/games/mh3", 0},
        LocateCase{"one_folder_below", {"/games/mh3/host/mh3_mod_host.dll"}, "/games/mh3", 0},
        LocateCase{"only_bin_is_not_the_pair", {"/games/mh3/x/bin/mh3_mod_host.dll"}, "/games/mh3/x", 0},
        LocateCase{"case_differs", {"/games/mh3/bin/win64/MH3_MOD_HOST.DLL"}, "/games/kestrune/mods/ty", 1},
        LocateCase{"not_loaded", {"/usr/lib/libc.so.6"}, "/games/kestrune/mods/ty", 1},
        // A host library so close to the root that the rule would climb to it: never the root.
        LocateCase{"bin_win64_at_root", {"/bin/win64/mh3_mod_host.dll"}, "/games/kestrune/mods/ty", 1},
        LocateCase{"one_level_below_root", {"/mods/mh3_mod_host.dll"}, "/games/kestrune/mods/ty", 1},
        LocateCase{"at_root", {"/mh3_mod_host.dll"}, "/games/kestrune/mods/ty", 1}),
    [](const auto& p) { return std::string(p.param.name); });

// Two base modules, 300 fillers and the host library make 303, with the host library at index 302.
// A first read with room for 256 can't see it, so only the second read finds it.
TEST(ModDirectory, ScansAgainWithRoomForAllModulesWhenTheHostLibraryIsPastTheFirst256) {
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) many.push_back("/usr/lib/lib" + std::to_string(i) + ".so");
    many.push_back("/games/mh3/bin/win64/mh3_mod_host.dll");
    auto m = with_modules(many);
    ScopedModules scope(m);
    ::testing::internal::CaptureStdout();
    auto dir = shared::utils::locate_mod_directory();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, Path("/games/mh3"));
    // One unbroken string, so it also fixes the order: count, retry notice, count again, then the
    // match.
    EXPECT_NE(out.find("  Found 303 loaded DLLs\n  There are more DLLs to check, retrying\n  Found 303 loaded DLLs\n"
                       "  Found MH3 DLL: /games/mh3/bin/win64/mh3_mod_host.dll\n  Mod path: /games/mh3\n"),
              std::string::npos)
        << out;
}

TEST(ModDirectory, FailsWithTheScanErrorAsCauseWhenTheLibraryFolderIsUnknown) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        // Each inner list joins the modules between two reads. In the second row the first read
        // counts 2 + 300 = 302, two more arrive, and the next read counts 304, at which point the
        // search gives up.
        std::vector<std::vector<std::string>> growth;
        std::string cause;
    };
    std::vector<std::string> filler;
    for (int i = 0; i < 300; ++i) filler.push_back("/usr/lib/f" + std::to_string(i) + ".so");
    const Case cases[] = {
        {"not loaded", {}, {}, "mh3_mod_host.dll isn't loaded in this process"},
        {"list grows twice", filler, {{"/a.so", "/b.so"}}, "got multiple resize requests, 302 and 304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = with_modules(c.extra);
        // Takes the fallback away too, so that the search has no directory left to offer and must
        // return an error.
        m.own_fails = true;
        m.growth = c.growth;
        ScopedModules scope(m);
        ::testing::internal::CaptureStdout();
        auto dir = shared::utils::locate_mod_directory();
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(dir.has_value());
        EXPECT_EQ(dir.error().message, "failed to locate mod directory");
        ASSERT_TRUE(dir.error().cause);
        EXPECT_EQ(dir.error().cause->message, c.cause);
        // The fallback's failure is looked for in the printed text because the cause of the
        // returned error is already taken by the scan's failure.
        EXPECT_NE(out.find("  fallback to TY DLL directory failed: module not found (os error 126)\n"),
                  std::string::npos)
            << out;
    }
}

TEST(ModDirectory, AnUnreadableModulePathFailsTheScanAndFallsBack) {
    auto m = with_modules({"/games/mh3/bin/win64/mh3_mod_host.dll"});
    // Index 0 is the executable, ahead of the host library at index 2. The scan ends at the
    // unreadable path instead of stepping over it, so the host library isn't used even though it
    // is in the list.
    m.unreadable = {0};
    ScopedModules scope(m);
    ::testing::internal::CaptureStdout();
    auto dir = shared::utils::locate_mod_directory();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(*dir, Path("/games/kestrune/mods/ty"));
}

TEST(ModDirectory, AFailedFirstSearchStaysFailedEvenWhenConditionsChange) {
    auto m = with_modules({});
    m.own_fails = true;
    ScopedModules scope(m);
    shared::utils::ModDirectoryCache cache;
    ::testing::internal::CaptureStdout();
    auto first = cache.get();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "failed to locate mod directory");

    // The current error is reported while the search still fails...
    auto second = cache.get();
    ASSERT_FALSE(second.has_value());
    ASSERT_TRUE(second.error().cause);
    EXPECT_EQ(second.error().cause->message, "mh3_mod_host.dll isn't loaded in this process");

    // ...and a search that would now succeed is not taken.
    m.own_fails = false;
    auto third = cache.get();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error().message, "failed to locate mod directory");
    // The search has no error of its own any more, so the message stands without a cause.
    EXPECT_FALSE(third.error().cause);
}

TEST(ModDirectory, AFoundDirectoryNeverChanges) {
    auto m = with_modules({});
    ScopedModules scope(m);
    shared::utils::ModDirectoryCache cache;
    ::testing::internal::CaptureStdout();
    auto first = cache.get();
    // A fresh search would now answer /games/mh3, so the old answer below can come only from the
    // cache.
    m.paths.push_back("/games/mh3/bin/win64/mh3_mod_host.dll");
    auto second = cache.get();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first && second);
    // Compares addresses: both calls must hand out the same stored path, not equal copies.
    EXPECT_EQ(&first->get(), &second->get());
    EXPECT_EQ(second->get(), Path("/games/kestrune/mods/ty"));
    // The first and last occurrence coincide when the word was printed once.
    EXPECT_EQ(out.find("Locating"), out.rfind("Locating")) << "searched twice:\n" << out;
}

TEST(ModuleOperations, LoadedModulesReadsPastTheFirstSizingAndSkipsUnreadablePaths) {
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("/usr/lib/m" + std::to_string(i) + ".so");
    auto m = with_modules(many);
    // Index 5 is m3.so, after the two base modules and m0 to m2. Unlike the directory search, this
    // call leaves the entry out and goes on: 602 - 1 = 601, with the last module still in place.
    m.unreadable = {5};
    ScopedModules scope(m);
    auto list = shared::utils::loaded_modules();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 601u);
    EXPECT_EQ(list->back(), Path("/usr/lib/m599.so"));
}

TEST(ModuleOperations, LoadedModulesFailsWhenTheListKeepsGrowing) {
    std::vector<std::string> many(600, "/usr/lib/x.so");
    auto m = with_modules(many);
    // A single growth entry on top of the 602 modules is enough to make the call give up.
    m.growth = {{"/late.so"}};
    ScopedModules scope(m);
    auto list = shared::utils::loaded_modules();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, "the module list kept growing between sizing it and reading it");
}

TEST(ModuleOperations, ModuleFileNameGrowsItsBufferForLongPaths) {
    // 1 + 900 + 7 = 908 characters; a path cut short by a fixed buffer would fail the comparison
    // below.
    std::string longpath = "/" + std::string(900, 'd') + "/lib.so";
    FakeModules m;
    m.paths = {longpath};
    ScopedModules scope(m);
    auto path = shared::utils::module_file_name(FakeModules::handle(0));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->string(), longpath);
}

TEST(ModuleOperations, ClientDllPathIsTheParentFolderOrAnError) {
    FakeModules m;
    // A bare file name has an empty parent, which must come back as an error and not as an empty
    // folder.
    m.paths = {"libkestrune_tessary.so"};
    ScopedModules scope(m);
    auto none = shared::utils::client_dll_path();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "TY client DLL path has no parent directory");
    // Changed while the scope is alive: the path is looked up anew on each call, so the earlier
    // failure doesn't stick.
    m.paths = {kLibrary};
    auto folder = shared::utils::client_dll_path();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, Path("/games/kestrune/mods/ty"));
}

}  // namespace mod_directory_test
