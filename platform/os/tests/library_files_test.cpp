// Binding to a module already in the process, and the file copy that keeps the source's time.

#include "platform/os/files.hpp"
#include "platform/os/library.hpp"

#include "ks_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace library_files_test
