// The crash handler on a thread other than the one that armed it: a stack overflow in the game's
// own code on its render thread, once that thread has run the overlay, still leaves the crash
// report and its log line, and the process still dies of the fault.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner_support.hpp"

namespace crash_report_runner_test {

namespace fs = std::filesystem;

TEST(CrashReportRunner, AStackOverflowOnTheRenderThreadLeavesItsReport) {
    ks_test::ClientDir dir("render-overflow");
    dir.write("scenario.json", R"([
      {"do": "wait_for", "text": "TY overlay render context initialized."},
      {"do": "overflow_render_stack"}
    ])");
    // As in the game: no sanitizer handling the fault its own way, and no alternate stacks that
    // the sanitizer would give every thread; the client's own are the only ones.
    const ks_test::RunnerProcess process{
        .env = {"ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0"}};
    auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()}, process);
    ASSERT_NE(r.out.find("runner: the game's render thread overflows its stack"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("the process outlived a stack overflow"), std::string::npos) << r.err;

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(dir.path() / "log")) {
        if (entry.path().filename().string().starts_with("crash-")) reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u) << "no crash report\n" << r.err;
    const std::string report = ks_test::slurp(reports[0]);
    EXPECT_NE(report.find("=== NATIVE CRASH [UNHANDLED — process dying] ==="), std::string::npos) << report;
    EXPECT_NE(report.find("exception 0xc00000fd STACK_OVERFLOW"), std::string::npos) << report;
    EXPECT_NE(r.log.find("[ERROR] === NATIVE CRASH [UNHANDLED"), std::string::npos) << r.log;
}

}  // namespace crash_report_runner_test
