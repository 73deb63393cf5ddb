// Binding to a module already in the process, the file copy that keeps the source's time, and the
// whole-file writes every file of the client goes through.

#include "platform/os/files.hpp"
#include "platform/os/library.hpp"

#include "ks_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace library_files_test {

namespace fs = std::filesystem;
namespace os = platform::os;

TEST(BoundLibrary, OnlyModulesAlreadyLoadedAreBound) {
    auto libc = os::bind_loaded_library("libc.so.6");
    ASSERT_TRUE(libc.has_value());
    EXPECT_NE(libc->symbol("malloc"), nullptr);
    EXPECT_EQ(libc->symbol("no_such_export_anywhere"), nullptr);
    libc->release();
    EXPECT_FALSE(libc->bound());
    EXPECT_EQ(libc->symbol("malloc"), nullptr);

    // Never loaded here, and a lookup must not load it: libz is on every machine that builds this.
    EXPECT_FALSE(os::bind_loaded_library("libz.so.1").has_value());
    EXPECT_FALSE(os::bind_loaded_library("libz.so.1").has_value());
    EXPECT_FALSE(os::bind_loaded_library("ks_tobbin.dll").has_value());
    EXPECT_FALSE(os::bind_loaded_library("/usr/lib/x86_64-linux-gnu/libc.so.6").has_value());
}

TEST(CopyFile, KeepsTheTimeAndThePermissionsAndNeverOverwrites) {
    ks_test::TempDir dir("ks-copy");
    const fs::path from = dir.path() / "save.sl2";
    std::ofstream(from, std::ios::binary) << "twelve bytes";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(from, old);
    fs::permissions(from, fs::perms(0640), fs::perm_options::replace);

    const fs::path to = dir.path() / "copy.bak";
    auto copied = os::copy_file_keeping_time(from, to);
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
    EXPECT_EQ(*copied, 12u);
    EXPECT_EQ(fs::last_write_time(to), fs::last_write_time(from));
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms(0640));

    std::ofstream(to, std::ios::binary | std::ios::trunc) << "other";
    EXPECT_FALSE(os::copy_file_keeping_time(from, to).has_value());  // the target exists
    EXPECT_EQ(fs::file_size(to), 5u);

    EXPECT_FALSE(os::copy_file_keeping_time(dir.path() / "missing.sl2", dir.path() / "x").has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    EXPECT_FALSE(os::copy_file_keeping_time(dir.path(), dir.path() / "y").has_value());  // a folder
    EXPECT_FALSE(fs::exists(dir.path() / "y"));
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Links planted at the temporary names a write may take (the fixed name older builds used, and the
// next names of this process's own count) and at the target itself: the file they point at,
// outside the folder, is never written; the target's name ends up holding a file of its own.
TEST(WholeFileWrite, LinksPlantedAtTheTemporaryNamesOrTheTargetAreNeverWrittenThrough) {
    ks_test::TempDir outside("ks-victim");
    ks_test::TempDir dir("ks-atomic");
    const fs::path victim = outside.path() / "victim.txt";
    std::ofstream(victim, std::ios::binary) << "keep me";
    const fs::path target = dir.path() / "reconcile.json";

    // Where this process's count of temporaries stands: the next writes take the names after it.
    const auto probe = os::TemporaryFile::create(dir.path() / "probe");
    ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
    const std::string probe_name = probe->path().filename().string();
    const unsigned serial = static_cast<unsigned>(std::stoul(probe_name.substr(probe_name.rfind('-') + 1)));
    for (unsigned next = serial + 1; next <= serial + 6; ++next) {
        fs::create_symlink(victim, fs::path(target.string() + "." + std::to_string(::getpid()) + "-" +
                                            std::to_string(next) + ".tmp"));
    }
    fs::create_symlink(victim, fs::path(target.string() + ".tmp"));
    fs::create_symlink(victim, target);

    const auto written = os::write_file_atomically(target, "{\"entries\":{}}");
    ASSERT_TRUE(written.has_value()) << written.error().error.to_string();
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(target)) << "the link at the target is replaced, not followed";
    EXPECT_EQ(slurp(target), "{\"entries\":{}}");

    // Only the links this process's own count may still reach stay; the fixed name goes.
    EXPECT_EQ(os::remove_stale_temporaries(target), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target.string() + ".tmp"))));
    EXPECT_EQ(slurp(victim), "keep me");
}

// A write the disk refuses (through the platform's write seam, as a full disk refuses it) leaves
// the target as it was and no temporary behind, and says the system's own words.
TEST(WholeFileWrite, AFullDiskLeavesTheTargetAndNoTemporary) {
    ks_test::TempDir dir("ks-atomic-full");
    const fs::path target = dir.path() / "ty_save_S_T.json";
    std::ofstream(target, std::ios::binary) << "before";
    os::set_write_fault([&](const fs::path& file) { return file == target ? ENOSPC : 0; });
    const auto written = os::write_file_atomically(target, "after");
    os::set_write_fault({});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, os::AtomicWriteFailure::Step::Write);
    EXPECT_EQ(written.error().error.code, ENOSPC);
    EXPECT_EQ(written.error().error.message, "No space left on device");
    EXPECT_EQ(slurp(target), "before");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"ty_save_S_T.json"});

    ASSERT_TRUE(os::write_file_atomically(target, "after").has_value()) << "the seam is gone again";
    EXPECT_EQ(slurp(target), "after");
}

// What writes that never finished left: the fixed name of older builds and the names of processes
// that are gone are removed; a name of this process (a write may be under way), other files and a
// folder are left.
TEST(WholeFileWrite, StaleTemporariesOfGoneProcessesAreRemoved) {
    ks_test::TempDir dir("ks-atomic-stale");
    const fs::path target = dir.path() / "ty_save_S_T.json";
    // A process id no process has: above the kernel's largest.
    const std::string gone = "4194305";
    const std::string own = std::to_string(::getpid());
    for (const std::string& name : std::vector<std::string>{"ty_save_S_T.json.tmp", "ty_save_S_T.json." + gone + "-3.tmp",
                                   "ty_save_S_T.json." + own + "-7.tmp", "ty_save_S_T.json.x-1.tmp",
                                   "ty_save_S_T.json.corrupt-20240101T000000Z", "reconcile.json." + gone + "-1.tmp"}) {
        std::ofstream(dir.path() / name) << "x";
    }
    fs::create_directory(dir.path() / ("ty_save_S_T.json." + gone + "-4.tmp"));
    EXPECT_EQ(os::remove_stale_temporaries(target), 2u);
    std::vector<std::string> left{"reconcile.json." + gone + "-1.tmp", "ty_save_S_T.json." + gone + "-4.tmp",
                                  "ty_save_S_T.json." + own + "-7.tmp", "ty_save_S_T.json.corrupt-20240101T000000Z",
                                  "ty_save_S_T.json.x-1.tmp"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(dir.path()), left);
}

}  // namespace library_files_test
