// The data-package cache files: where they live, how names are made safe, what is read back, and
// the atomic write.

#include "ks_test/files.hpp"
#include "ks_test/temp_dir.hpp"
#include "client_test_support.hpp"

#include "tessary_rs/cache.hpp"
#include "tessary_rs/cache/data_package_cache.hpp"

#include "ks_base/log.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

namespace cache_dir_test {

using namespace client_test;
namespace fs = std::filesystem;

using ks_test::TempDir;

using ks_test::files_below;
constexpr auto slurp = ks_test::read_file;
constexpr auto spit = ks_test::write_file;

// Both paths are resolved first, so links and ".." cannot hide an escape. For the folder /t/d, the
// file /t/d/_/x gives "_/x" and passes, while /t/e gives "../e" and fails. Comparing the whole
// first component keeps a name like "..x" from being taken for a step up.
bool inside(const fs::path& file, const fs::path& dir) {
    auto rel = fs::weakly_canonical(file).lexically_relative(fs::weakly_canonical(dir));
    return !rel.empty() && *rel.begin() != "..";
}

struct SafeNameCase {
    std::string in;
    std::string out;
};

// GoogleTest finds this through the argument's namespace and uses it to show a case as input and
// expected name in its output.
void PrintTo(const SafeNameCase& c, std::ostream* os) { *os << '"' << c.in << "\" -> \"" << c.out << '"'; }

class SafeFileName : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeFileName, MakesOnePathComponent) { EXPECT_EQ(cache::safe_file_name(GetParam().in), GetParam().out); }

// Forbidden characters are replaced one for one, while "." and ".." and the reserved device names
// collapse to a single "_". Device names match in either case and with an extension, but not as
// part of a longer word such as CONSOLE. The input with a zero byte needs its explicit length, or
// the string would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeFileName,
    ::testing::Values(SafeNameCase{"Kestrune", "Kestrune"}, SafeNameCase{"a/b", "a_b"},
                      SafeNameCase{"a\\b", "a_b"}, SafeNameCase{R"(<>:"|?*)", "_______"},
                      SafeNameCase{std::string("x\0y", 3), "x_y"}, SafeNameCase{"tab\there", "tab_here"},
                      SafeNameCase{".", "_"}, SafeNameCase{"..", "_"}, SafeNameCase{"...", "___"},
                      SafeNameCase{"CON", "_"}, SafeNameCase{"nul.json", "_"}, SafeNameCase{"Com1", "_"},
                      SafeNameCase{"LPT9.txt", "_"}, SafeNameCase{"CONSOLE", "CONSOLE"},
                      SafeNameCase{"name. ", "name__"}, SafeNameCase{"abc123.json", "abc123.json"},
                      SafeNameCase{"Pokémon", "Pokémon"}));

TEST(SafeFileNameLimit, CutsTo255BytesWithoutSplittingACharacter) {
    EXPECT_EQ(cache::safe_file_name(std::string(300, 'a')), std::string(255, 'a'));
    // 254 ASCII bytes and then a two-byte character: the character does not fit whole.
    std::string name = std::string(254, 'a') + "é" + "tail";
    // The accented letter would take bytes 255 and 256, so the result stops at 254, and the later
    // ASCII text is not moved up to fill the gap.
    EXPECT_EQ(cache::safe_file_name(name), std::string(254, 'a'));
}

TEST(CacheDir, UsesTheAppDataFolderOrTheCurrentFolder) {
    TempDir tmp;
    ::setenv("LOCALAPPDATA", tmp.path().c_str(), 1);
    // LOCALAPPDATA decides the folder here even if HOME is set in the environment the test runs
    // in.
    EXPECT_EQ(cache::cache_dir(), tmp.path() / "Tessary" / "Cache");
    EXPECT_EQ(cache::datapackage_dir(cache::cache_dir()), tmp.path() / "Tessary" / "Cache" / "datapackage");

    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    // With all three variables unset, the current folder is the base that remains.
    EXPECT_EQ(cache::cache_dir(), fs::current_path() / "Tessary" / "Cache");
}

TEST(CacheEntry, WrittenEntryIsReadBackUnderTheSameName) {
    TempDir tmp;
    auto data = kestrune_data();
    data.checksum = "sum:1";
    cache::write_entry(tmp.path(), "Odd/Game?", data);

    // The game name gives the folder and the checksum gives the file, each made safe separately.
    auto path = tmp.path() / "Odd_Game_" / "sum_1.json";
    EXPECT_EQ(cache::entry_path(tmp.path(), "Odd/Game?", "sum:1"), path);
    ASSERT_TRUE(fs::exists(path));
    std::string text = slurp(path);
    EXPECT_TRUE(text.starts_with(R"({"item_name_to_id":{)")) << text;
    EXPECT_NE(text.find(R"(},"checksum":"sum:1"})"), std::string::npos) << text;
    // The search covers the names in the data too, so it holds only while kestrune_data() has no
    // name with a space.
    EXPECT_EQ(text.find(' '), std::string::npos);

    auto back = cache::read_entry(tmp.path(), "Odd/Game?", "sum:1");
    ASSERT_TRUE(back.has_value());
    // The comparison is made with the original data, so the checksum must come back as "sum:1" and
    // not in its file name form.
    EXPECT_EQ(*back, data);
    // Nothing but the entry itself is left behind.
    EXPECT_EQ(files_below(tmp.path()).size(), 1u);
}

TEST(CacheEntry, ReadFailuresAreLoggedAndMiss) {
    TempDir tmp;
    struct Case {
        std::optional<std::string> content;  // none: no file
        std::string logged;                  // empty: silent
    };
    // An empty file, a document without its final brace and one with trailing text count as parse
    // failures, while bytes that are not UTF-8 count as an unreadable file. Messages are given as
    // prefixes, because the parser's own wording follows.
    const Case cases[] = {
        {std::nullopt, "Missing or unreadable cache for G: No such file or directory"},
        {"", "Failed to deserialize cached data package for G: "},
        {R"({"item_name_to_id":{},"location_name_to_id":{})", "Failed to deserialize cached data package for G: "},
        {R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":"c"} x)",
         "Failed to deserialize cached data package for G: "},
        {"\xff\xfe", "Missing or unreadable cache for G: "},
        // Another checksum inside the file: a silent miss.
        {R"({"item_name_to_id":{},"location_name_to_id":{},"checksum":"other"})", ""},
    };
    for (const auto& c : cases) {
        // Starting each case without the folder keeps an earlier file from being read, whatever
        // the order of the cases.
        fs::remove_all(tmp.path() / "G");
        if (c.content) spit(cache::entry_path(tmp.path(), "G", "c"), *c.content);
        // Created anew for each case, so the lines counted below belong to this read alone.
        ks_base::log::Capture capture;
        EXPECT_FALSE(cache::read_entry(tmp.path(), "G", "c").has_value());
        auto lines = capture.lines();
        if (c.logged.empty()) {
            // The streamed message is evaluated only when the check fails, and then lines has a
            // front element.
            EXPECT_TRUE(lines.empty()) << lines.front().message;
            continue;
        }
        // An ASSERT, because the checks below index lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.logged;
        EXPECT_EQ(lines[0].level, ks_base::log::Level::Error);
        EXPECT_EQ(lines[0].target, "tessary_rs::cache");
        EXPECT_TRUE(lines[0].message.starts_with(c.logged)) << lines[0].message;
    }
}

TEST(CacheEntry, AcceptsOtherKeyOrdersExtraKeysAndTheArrayForm) {
    TempDir tmp;
    // The object form is matched by key, with the unknown "extra" ignored. The array form goes by
    // position: items, locations, checksum. Its outer spaces show that surrounding whitespace is
    // accepted.
    for (std::string_view text :
         {R"({"checksum":"c","extra":[1],"location_name_to_id":{"L":2},"item_name_to_id":{"I":1}})",
          R"( [{"I":1},{"L":2},"c"] )"}) {
        spit(cache::entry_path(tmp.path(), "G", "c"), text);
        auto got = cache::read_entry(tmp.path(), "G", "c");
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(got->item_name_to_id.at("I"), 1);
        EXPECT_EQ(got->location_name_to_id.at("L"), 2);
    }
}

TEST(CacheEntry, HostileGameNamesStayInsideTheCacheFolder) {
    TempDir tmp;
    // The cache folder sits one level below the temporary one, so a file that climbs out by a
    // single level is still found by files_below(tmp.path()).
    auto dir = tmp.path() / "datapackage";
    fs::create_directories(dir);
    const std::string names[] = {"..", ".", "a/b", "../../escape", std::string("nul\0byte", 8), "CON",
                                 std::string(300, 'g'), "/absolute"};
    for (const auto& name : names) {
        auto data = lanternfall_data();
        // The checksum becomes a file name, so it gets a path that climbs upwards as well.
        data.checksum = "../" + name;
        cache::write_entry(dir, name, data);
        auto back = cache::read_entry(dir, name, data.checksum);
        ASSERT_TRUE(back.has_value()) << name;
    }
    auto files = files_below(tmp.path());
    // Each checksum names its own file, even where the game folders coincide ("." and ".." and "CON"
    // are all "_").
    EXPECT_EQ(files.size(), std::size(names));
    EXPECT_TRUE(fs::is_directory(dir / "_"));
    for (const auto& f : files) {
        EXPECT_TRUE(inside(f, dir)) << f;
        // The longest checksum is 303 bytes before its extension, so file names have to be cut
        // just like folder names.
        EXPECT_LE(f.filename().string().size(), 255u);
        EXPECT_LE(f.parent_path().filename().string().size(), 255u);
    }
    // The 300-character name was cut to 255.
    EXPECT_TRUE(fs::exists(dir / std::string(255, 'g')));
}

TEST(CacheEntry, FailuresToWriteAreLoggedAndLeaveNoTemporaryFile) {
    TempDir tmp;
    // A file where the game's folder should be.
    spit(tmp.path() / "Blocked", "x");
    ks_base::log::Capture capture;
    cache::write_entry(tmp.path(), "Blocked", lanternfall_data());
    // Exactly one line is expected: once the folder cannot be created, no second failure for the
    // write may follow.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].message.starts_with("Failed to create cache directory ")) << capture.lines()[0].message;

    // A folder where the entry should be: the rename fails, and the temporary file goes.
    fs::create_directories(tmp.path() / "G" / "l1.json");
    // Drops the first message so that the next count covers only the second write.
    capture.clear();
    cache::write_entry(tmp.path(), "G", lanternfall_data());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].message.starts_with(
        fmt::format("Failed to write cached data package to {}: ", (tmp.path() / "G" / "l1.json").string())))
        << capture.lines()[0].message;
    // The folder l1.json is still there, so the check relies on files_below listing files and not
    // folders.
    EXPECT_TRUE(files_below(tmp.path() / "G").empty());
}

// The disk is full: the write fails once the temporary file exists, and the file goes with it.
TEST(WriteFileAtomic, AFailedWriteLeavesNoTemporaryFile) {
    TempDir tmp;
    const auto target = tmp.path() / "t.json";
    // The old content has to be in place first, so that the end of the test can show that a failed
    // write leaves it alone.
    ASSERT_TRUE(cache::write_file_atomic(target, "old").has_value());
    // The size limit stands in for the full disk (the signal it raises is ignored, so the write
    // fails instead).
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // special rights.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 65536 bytes are far over the limit of 1024, so the write must fail partway.
    auto written = cache::write_file_atomic(target, std::string(64u << 10, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    // The checks come after the limit and the handler are restored, because a failing ASSERT
    // leaves the test at once and would carry both into later tests.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::file_too_large);
    EXPECT_EQ(files_below(tmp.path()), std::vector<fs::path>{target});
    EXPECT_EQ(slurp(target), "old");
}

TEST(WriteFileAtomic, ReplacesTheTargetWhole) {
    TempDir tmp;
    auto target = tmp.path() / "t.json";
    ASSERT_TRUE(cache::write_file_atomic(target, "first").has_value());
    ASSERT_TRUE(cache::write_file_atomic(target, "second").has_value());
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(files_below(tmp.path()).size(), 1u);
    // write_file_atomic does not create parent folders; write_entry sees to the game's folder
    // itself.
    auto missing = cache::write_file_atomic(tmp.path() / "no" / "such" / "dir.json", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace cache_dir_test

namespace cache_dir_test {

TEST(WriteFileAtomic, ATargetNameAtTheLengthLimitIsStillWritten) {
    TempDir tmp;
    // 255 bytes is the usual limit for one file name on Linux, so a temporary name formed by
    // adding a suffix to this one would be too long to create.
    auto target = tmp.path() / std::string(255, 'n');
    ASSERT_TRUE(cache::write_file_atomic(target, "whole").has_value());
    EXPECT_EQ(slurp(target), "whole");
    EXPECT_EQ(files_below(tmp.path()).size(), 1u);
}

}  // namespace cache_dir_test
