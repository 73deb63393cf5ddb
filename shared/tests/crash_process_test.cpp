// The crash handler in a real process: armed by the logger set-up, a fault leaves its report in
// "crash-<pid>.txt" and in the log, and the process still ends the way it would without us.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ks_test/temp_dir.hpp"

extern char** environ;

namespace crash_process_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Child {
    pid_t pid;
    int status;
    std::string err;
};

Child run_crash_child(const fs::path& libdir, const std::string& mode) {
    fs::path err = libdir.parent_path() / ("err-" + mode);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    }
    // The sanitizer's own fault handler would end the process its way, and its alternate stacks
    // would stand in for the client's own: the child needs the platform's default.
    env.emplace_back("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KS_CRASH_CHILD, dir = libdir.string();
    std::vector<char*> argv = {program.data(), dir.data(), const_cast<char*>(mode.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {0, -1, "spawn failed"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {pid, status, slurp(err)};
}

class CrashProcess : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_ / "lib"); }
    ks_test::TempDir temp_{"ks-crashproc"};
    const fs::path& root_ = temp_.path();
};

// Positions of `parts` in `text`, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& p : parts) {
        auto pos = text.find(p, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << p << "\n" << text;
        at = pos + p.size();
    }
}

TEST_F(CrashProcess, AFaultLeavesItsReportAndTheProcessStillDiesOfItsSignal) {
    auto child = run_crash_child(root_ / "lib", "fault");
    ASSERT_TRUE(WIFSIGNALED(child.status)) << std::hex << child.status << "\n" << child.err;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(child.err, m, std::regex("TARGET=(0x[0-9a-f]+)"))) << child.err;
    const std::string target = m[1].str();
    const fs::path crash_file = root_ / "lib" / "log" / ("crash-" + std::to_string(child.pid) + ".txt");
    ASSERT_TRUE(fs::exists(crash_file)) << child.err;
    const std::string text = slurp(crash_file);

    // First-chance, then the unhandled report, each led by its time stamp.
    const std::regex record(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (=== [^\n]*))");
    std::vector<std::string> headers;
    for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) headers.push_back((*it)[2]);
    EXPECT_EQ(headers, (std::vector<std::string>{"=== NATIVE CRASH [first-chance — a handler may still absorb it] ===",
                                                 "=== NATIVE CRASH [UNHANDLED — process dying] ==="}))
        << text;

    const std::string first = text.substr(0, text.find("\n\n"));
    expect_in_order(first, {
                               "exception 0xc0000005 ACCESS_VIOLATION (write at " + target + ")\n",
                               "at  shared_crash_child+0x",
                               "foreign-blocks: HIT -- fault is 8 byte(s) BELOW our block @ ",
                               "seed-ids: fault target low half ",
                               "rsp 0x",
                               "registers at fault (current frame):\n  rax 0x",
                               "quiescence: world edge entered ",
                               "; AddItem entry ",
                               "ms ago; AddItem exit never [client#463]\n",
                               "thread ThreadId(",
                               "backtrace (module+offset):\n   0: shared_crash_child+0x",
                               "modules:\n  shared_crash_child @ 0x",
                           });
    EXPECT_EQ(first.find("rip "), std::string::npos) << first;  // the fault is at the instruction pointer

    // The log holds the arming line once (the second arm did nothing) and each report as one
    // error line.
    std::string log;
    for (const auto& e : fs::directory_iterator(root_ / "lib" / "log"))
        if (e.path().extension() == ".log") log = slurp(e.path());
    std::size_t armed = 0, reports = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("crash-handler armed: fatal exceptions will be reported as module+offset") != std::string::npos) ++armed;
        if (line.find("[ERROR] === NATIVE CRASH [") != std::string::npos) {
            ++reports;
            EXPECT_NE(line.find("\\u{a}exception 0xc0000005 ACCESS_VIOLATION"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(armed, 1u) << log;
    EXPECT_EQ(reports, 2u) << log;
    EXPECT_FALSE(fs::exists(root_ / "lib" / "elsewhere"));
}

TEST_F(CrashProcess, AHostsOwnHandlerStillRunsAfterTheFirstChanceReport) {
    auto child = run_crash_child(root_ / "lib", "chain");
    ASSERT_TRUE(WIFEXITED(child.status)) << std::hex << child.status << "\n" << child.err;
    EXPECT_EQ(WEXITSTATUS(child.status), 42);
    const std::string text = slurp(root_ / "lib" / "log" / ("crash-" + std::to_string(child.pid) + ".txt"));
    EXPECT_NE(text.find("=== NATIVE CRASH [first-chance — a handler may still absorb it] ==="), std::string::npos)
        << text;
    EXPECT_EQ(text.find("UNHANDLED"), std::string::npos) << text;
}

// A stack overflow on a thread the platform started, not the one that armed the handler: the
// handler still runs (on the thread's own alternate stack) and reports it.
TEST_F(CrashProcess, AStackOverflowOnAWorkerThreadLeavesItsReport) {
    auto child = run_crash_child(root_ / "lib", "worker-overflow");
    ASSERT_TRUE(WIFSIGNALED(child.status)) << std::hex << child.status << "\n" << child.err;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    const fs::path crash_file = root_ / "lib" / "log" / ("crash-" + std::to_string(child.pid) + ".txt");
    ASSERT_TRUE(fs::exists(crash_file)) << child.err;
    const std::string text = slurp(crash_file);
    EXPECT_NE(text.find("=== NATIVE CRASH [UNHANDLED — process dying] ==="), std::string::npos) << text;
    EXPECT_NE(text.find("exception 0xc00000fd STACK_OVERFLOW"), std::string::npos) << text;
}

}  // namespace crash_process_test
