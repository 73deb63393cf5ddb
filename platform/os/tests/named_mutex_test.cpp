/*
 * Exercises a mutex found by name and backed by a lock file, as seen by several handles, threads
 * and processes. Ownership belongs to a thread and nests, so a test that asks whether the mutex is
 * free must ask from elsewhere: on_thread asks from a new thread, Child from a forked process. The
 * fixture redirects the lock folder before a mutex is created, and pipes keep parent and child in
 * step where the order matters.
 */
#include "platform/os/named_mutex.hpp"
#include "platform/os/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace named_mutex_test {

using namespace std::chrono_literals;
using platform::os::NamedMutex;
using platform::os::WaitStatus;
namespace fs = std::filesystem;

// Every test gets a private folder, so runs of the suite never meet each other's mutexes.
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array. The
        // folder it makes is open to its owner alone, which matters because create refuses folders
        // that others can write.
        char tmpl[] = "/tmp/ks-named-mutex-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        platform::os::set_named_mutex_folder(folder_);
    }
    void TearDown() override {
        // The folder setting is shared by the process; without this reset, later code would look
        // for its locks in a folder that is about to be removed.
        platform::os::set_named_mutex_folder(std::nullopt);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // The full-disk test spells out the default name again to find the lock file, so the two must
    // change together.
    static NamedMutex make(std::string_view name = "Local\\Test.v1") {
        auto m = NamedMutex::create(name);
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
        return std::move(*m);
    }

    // Runs `body` on a new thread and returns its result.
    template <class F>
    static auto on_thread(F body) {
        // The async policy forces a real thread. A deferred body would run on the caller, which
        // may own the mutex and would simply enter it again.
        return std::async(std::launch::async, std::move(body)).get();
    }

    fs::path folder_;
};

// A child process that runs `body` and exits with its result; the parent gets a pipe pair to
// step the child along.
struct Child {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    template <class F>
    static Child start(F body) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
        pid_t pid = ::fork();
        // Each side closes the pipe ends it does not use; otherwise a read would not see end of
        // file when the other process goes away.
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            // The result leaves through _exit, so the child never returns into the parent's test
            // run and runs no exit handlers. An exit status keeps eight bits, so codes must lie
            // within 0 to 255.
            int code = body(down[0], up[1]);
            ::_exit(code);
        }
        ::close(down[0]);
        ::close(up[1]);
        return Child{pid, down[1], up[0]};
    }
    static void signal(int fd) {
        char c = 1;
        if (::write(fd, &c, 1) != 1) std::abort();
    }
    // Gives false at end of file, so a child that exits before signalling fails the parent's check
    // instead of hanging it.
    static bool await(int fd) {
        char c;
        return ::read(fd, &c, 1) == 1;
    }
    // Closing the pipes first lets a child blocked in await read end of file and go on, so waitpid
    // is not stuck behind it. A child killed by a signal yields -1.
    int finish() {
        ::close(to_child);
        ::close(from_child);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Sends the enum's own value rather than wait_code, whose 258 for a timeout would be cut to 2 in
// an exit status. 100 marks an error.
int child_code(std::expected<WaitStatus, platform::os::SystemError> r) {
    return r ? static_cast<int>(*r) : 100;
}

TEST_F(NamedMutexTest, FreeMutexIsAcquiredAndReleased) {
    auto m = make();
    EXPECT_EQ(m.wait(0ms), WaitStatus::Acquired);
    EXPECT_TRUE(m.release().has_value());
    EXPECT_EQ(m.wait(0ms), WaitStatus::Acquired);
    EXPECT_TRUE(m.release().has_value());
}

// A full disk refuses the owner's mark in the lock file: the wait fails with the system's error and
// names the call that failed; the mutex stays free, and the next wait once the disk has room takes it.
TEST_F(NamedMutexTest, AWaitOnAFullDiskFailsWithTheSystemsError) {
    auto m = make();
    const fs::path lock_file = folder_ / platform::os::named_mutex_file_name("Local\\Test.v1");
    platform::os::set_write_fault([&](const fs::path& file) { return file == lock_file ? ENOSPC : 0; });
    auto failed = m.wait(0ms);
    // Cleared before the assertions, because a failed ASSERT leaves the test and the hook refers
    // to its local lock_file.
    platform::os::set_write_fault({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ENOSPC);
    EXPECT_EQ(failed.error().message, "cannot write the owner's mark to " + lock_file.string() + ": No space left on device");
    // Asked from another thread, since this one could enter again if the failed wait had left it
    // as owner. The body releases before it returns, or the thread's end would abandon the mutex.
    EXPECT_EQ(on_thread([&] {
                  auto r = m.wait(0ms);
                  (void)m.release();
                  return r;
              }),
              WaitStatus::Acquired);
}

TEST_F(NamedMutexTest, AnotherThreadWaitsUntilTheOwnerReleases) {
    auto m = make();
    ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    EXPECT_EQ(on_thread([&] { return m.wait(30ms); }), WaitStatus::Timeout);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto r = m.wait(NamedMutex::kInfinite);
        got = r.has_value() && *r == WaitStatus::Acquired;
        if (r) (void)m.release();
    });
    // Gives the waiter time to reach its wait. A slow start cannot fail the next check, as got is
    // then still false.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);
    ASSERT_TRUE(m.release().has_value());
    waiter.join();
    EXPECT_TRUE(got);
}

TEST_F(NamedMutexTest, HandlesOfOneNameShareTheMutexAcrossThreads) {
    auto a = make("Local\\Shared");
    auto b = make("Local\\Shared");
    auto other = make("Local\\Other");
    ASSERT_EQ(a.wait(0ms), WaitStatus::Acquired);
    EXPECT_EQ(on_thread([&] { return b.wait(20ms); }), WaitStatus::Timeout);
    EXPECT_EQ(on_thread([&] {
                  auto r = other.wait(0ms);
                  (void)other.release();
                  return r;
              }),
              WaitStatus::Acquired);
    EXPECT_TRUE(a.release().has_value());
}

TEST_F(NamedMutexTest, OwnerMayWaitAgainAndMustReleaseAsOften) {
    auto m = make();
    ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    ASSERT_TRUE(m.release().has_value());
    // Two waits and one release leave one hold, so another thread still times out; the second
    // release frees the mutex.
    EXPECT_EQ(on_thread([&] { return m.wait(10ms); }), WaitStatus::Timeout);
    ASSERT_TRUE(m.release().has_value());
    EXPECT_EQ(on_thread([&] {
                  auto r = m.wait(0ms);
                  (void)m.release();
                  return r;
              }),
              WaitStatus::Acquired);
}

TEST_F(NamedMutexTest, OnlyTheOwnerMayRelease) {
    auto m = make();
    EXPECT_FALSE(m.release().has_value()) << "not held at all";
    ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    auto foreign = on_thread([&] { return m.release(); });
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().code, EPERM);
    EXPECT_TRUE(m.release().has_value());
}

TEST_F(NamedMutexTest, ThreadThatEndsHoldingItAbandonsIt) {
    auto m = make();
    EXPECT_EQ(on_thread([&] { return m.wait(0ms); }), WaitStatus::Acquired);
    // An abandoned mutex is still handed to the waiter, which therefore owns it and has to release
    // it.
    EXPECT_EQ(m.wait(1s), WaitStatus::Abandoned);
    ASSERT_TRUE(m.release().has_value());
    // A clean release clears the abandonment.
    EXPECT_EQ(m.wait(0ms), WaitStatus::Acquired);
    ASSERT_TRUE(m.release().has_value());
}

TEST_F(NamedMutexTest, ClosingTheLastHandleWhileOwningAbandonsIt) {
    {
        auto m = make();
        ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    }
    auto again = make();
    EXPECT_EQ(on_thread([&] {
                  auto r = again.wait(0ms);
                  (void)again.release();
                  return r;
              }),
              WaitStatus::Abandoned);
}

TEST_F(NamedMutexTest, AnotherProcessHoldingItMakesUsWaitThenLetsUsIn) {
    const std::string name = "Local\\AcrossProcesses";
    auto child = Child::start([&](int down, int up) {
        auto m = NamedMutex::create(name);
        if (!m || m->wait(0ms) != WaitStatus::Acquired) return 1;
        Child::signal(up);
        Child::await(down);
        std::this_thread::sleep_for(100ms);
        return m->release() ? 0 : 2;
    });
    // Blocks until the child reports that it holds the mutex; without this the parent could take
    // it first.
    ASSERT_TRUE(Child::await(child.from_child));
    auto m = make(name);
    EXPECT_EQ(m.wait(30ms), WaitStatus::Timeout);
    Child::signal(child.to_child);
    // The child sleeps 100 ms after the signal before it releases, so this wait normally begins
    // while the mutex is held. The 10 s is only an upper bound.
    EXPECT_EQ(m.wait(10s), WaitStatus::Acquired);
    EXPECT_TRUE(m.release().has_value());
    EXPECT_EQ(child.finish(), 0);
}

TEST_F(NamedMutexTest, ProcessThatDiesHoldingItAbandonsIt) {
    const std::string name = "Local\\DiesHolding";
    auto child = Child::start([&](int, int) {
        auto m = NamedMutex::create(name);
        if (!m || m->wait(0ms) != WaitStatus::Acquired) return 1;
        ::_exit(0);  // no release, no destructors
        return 0;
    });
    // finish reaps the child, so the holder is gone before the parent waits.
    ASSERT_EQ(child.finish(), 0);
    auto m = make(name);
    EXPECT_EQ(m.wait(1s), WaitStatus::Abandoned);
    ASSERT_TRUE(m.release().has_value());
    EXPECT_EQ(m.wait(0ms), WaitStatus::Acquired);
    ASSERT_TRUE(m.release().has_value());
}

TEST_F(NamedMutexTest, ForkedChildDoesNotInheritTheParentsOwnership) {
    const std::string name = "Local\\HeldByParent";
    auto m = make(name);
    ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    // The fork copies the owner's memory and thread, yet a new handle in the child must time out
    // like any stranger's.
    auto held = Child::start([&](int, int) {
        auto mine = NamedMutex::create(name);
        return mine ? child_code(mine->wait(20ms)) : 100;
    });
    EXPECT_EQ(held.finish(), static_cast<int>(WaitStatus::Timeout));
    // The old handle is unusable in the child, and the child's exit leaves the parent's lock alone.
    auto stale = Child::start([&](int, int) { return child_code(m.wait(0ms)); });
    // 100 is child_code's value for an error: the inherited handle fails outright instead of
    // timing out.
    EXPECT_EQ(stale.finish(), 100);
    EXPECT_EQ(on_thread([&] { return m.wait(0ms); }), WaitStatus::Timeout);
    ASSERT_TRUE(m.release().has_value());
}

TEST_F(NamedMutexTest, LockFileNamesAreSafeAndDistinct) {
    struct Case {
        std::string_view name;
        std::string_view file;
    };
    // The percent sign is itself escaped, which keeps names apart: a/b becomes a%2Fb, while a
    // literal a%2Fb becomes a%252Fb. Bytes outside ASCII are escaped one by one, so a two-byte
    // character gives two escapes.
    const Case cases[] = {
        {"Local\\KSTessaryPaneshookInstall.v1", "mutex-Local%5CKSTessaryPaneshookInstall.v1.lock"},
        {"..", "mutex-...lock"},
        {"a/b", "mutex-a%2Fb.lock"},
        {"a%2Fb", "mutex-a%252Fb.lock"},
        {"x y", "mutex-x%20y.lock"},
        {"\xC3\xA9", "mutex-%C3%A9.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::os::named_mutex_file_name(c.name), c.file) << c.name;

    auto m = make("../escape");
    ASSERT_EQ(m.wait(0ms), WaitStatus::Acquired);
    // With its slash escaped, the name stays a single file inside the folder instead of climbing
    // out of it.
    EXPECT_TRUE(fs::exists(folder_ / "mutex-..%2Fescape.lock"));
    ASSERT_TRUE(m.release().has_value());
}

TEST_F(NamedMutexTest, RefusesEmptyNamesAndFoldersOthersCanWrite) {
    EXPECT_FALSE(NamedMutex::create("").has_value());

    fs::path open_folder = folder_ / "open";
    // The mode given at creation is narrowed by the umask, so chmod sets 0777 explicitly
    // afterwards.
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0777);
    platform::os::set_named_mutex_folder(open_folder);
    EXPECT_FALSE(NamedMutex::create("x").has_value());

    fs::path file = folder_ / "file";
    std::ofstream(file) << "x";
    platform::os::set_named_mutex_folder(file);
    EXPECT_FALSE(NamedMutex::create("x").has_value());

    fs::path link = folder_ / "link";
    // The link leads to the fixture's own folder, which is accepted elsewhere, so the refusal
    // concerns the link itself.
    fs::create_directory_symlink(folder_, link);
    platform::os::set_named_mutex_folder(link);
    EXPECT_FALSE(NamedMutex::create("x").has_value());
}

TEST_F(NamedMutexTest, DefaultFolderIsPrivateUnderTheRuntimeFolder) {
    platform::os::set_named_mutex_folder(std::nullopt);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    EXPECT_EQ(platform::os::named_mutex_folder(), folder_ / "ks-named-mutex");
    auto m = NamedMutex::create("Local\\Default");
    ASSERT_TRUE(m.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((folder_ / "ks-named-mutex").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must admit the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::os::named_mutex_folder(), fs::path(fmt::format("/tmp/ks-named-mutex-{}", ::getuid())));
    // The variable is already unset here, so there is something to restore only if it was set
    // before the test.
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

TEST(WaitStatusTest, CodesAndNamesMatchThePlatformsWaitResults) {
    struct Case {
        WaitStatus status;
        std::uint32_t code;
        std::string_view name;
    };
    for (auto c : {Case{WaitStatus::Acquired, 0, "acquired"}, Case{WaitStatus::Abandoned, 128, "abandoned"},
                   Case{WaitStatus::Timeout, 258, "timeout"}}) {
        EXPECT_EQ(platform::os::wait_code(c.status), c.code);
        EXPECT_EQ(platform::os::to_string(c.status), c.name);
    }
}

}  // namespace named_mutex_test
