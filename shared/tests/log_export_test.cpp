#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ks_test/temp_dir.hpp"
#include "platform/os/process.hpp"
#include "ks_base/log.hpp"
#include "shared/log_export.hpp"
#include "shared/logging.hpp"

namespace log_export_test {

namespace fs = std::filesystem;
namespace le = shared::log_export;
using namespace std::chrono;

std::string banner(int n) {
    return "12:00:0" + std::to_string(n) +
           " [INFO] === SESSION START 2026-03-14 13:00:00 | pid " + std::to_string(1000 + n) +
           " | this file is APPENDED across launches: everything above belongs to an earlier run ===\n";
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whole lines of `width` bytes (line feed included) making `bytes`; the last may be shorter.
std::string filler(std::size_t bytes, std::size_t width = 100, char c = 'x') {
    std::string line = "12:00:00 [INFO] " + std::string(width - 17, c) + "\n";
    std::string out;
    out.reserve(bytes);
    while (out.size() + line.size() <= bytes) out += line;
    if (out.size() < bytes) {
        out.append(bytes - out.size() - 1, c);
        out += '\n';
    }
    return out;
}

// Records a start instead of starting anything, or fails like a missing program.
class FakeLauncher final : public platform::os::ProcessLauncher {
public:
    bool fail = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
    std::expected<void, platform::os::SystemError> start(const std::string& program,
                                                         const std::vector<std::string>& args) override {
        if (fail) return std::unexpected(platform::os::SystemError{2, "No such file or directory"});
        started.emplace_back(program, args);
        return {};
    }
};

const system_clock::time_point kNow = sys_days{year{2026} / 3 / 14} + 13h;

class LogExport : public ::testing::Test {
protected:
    void SetUp() override { platform::os::set_process_launcher(&launcher_); }
    void TearDown() override { platform::os::set_process_launcher(nullptr); }
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    fs::path log() const { return dir_ / "tessary-2026-03-14.log"; }
    le::ExportOutcome run() {
        auto r = le::run_export(log(), "20260314-130000", kNow);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        return r ? *r : le::ExportOutcome{};
    }
    std::string header() const {
        return "Tessary client log export, 20260314-130000. Holds the previous and current game sessions.\n"
               "Attach this file to your bug report as-is. Source: " +
               log().string() + "\n";
    }
    static std::string section(const std::string& label, const fs::path& from, std::size_t start, std::size_t end) {
        return "\n##### " + label + " from " + from.string() + " (bytes " + std::to_string(start) + ".." +
               std::to_string(end) + ") #####\n";
    }
    ks_test::TempDir temp_{"ks-export"};
    const fs::path& dir_ = temp_.path();
    FakeLauncher launcher_;
};

TEST_F(LogExport, TwoLaunchesAreThePreviousAndTheCurrentSession) {
    const std::string before = "11:00:00 [INFO] a line from before any banner\n";
    const std::string first = banner(1) + "12:00:01 [INFO] first launch\n";
    const std::string second = banner(2) + "12:00:02 [WARN] second launch\n";
    write("tessary-2026-03-14.log", before + first + second);
    write("tessary-2026-03-13.log", banner(0));  // not needed: the file holds two launches
    auto outcome = run();
    EXPECT_EQ(outcome.path, dir_ / "export-20260314-130000.log");
    EXPECT_FALSE(outcome.trimmed);
    const std::size_t a = before.size(), b = a + first.size(), end = b + second.size();
    const std::string expected = header() + section("PREVIOUS SESSION", log(), a, b) + first +
                                 section("CURRENT SESSION", log(), b, end) + second;
    EXPECT_EQ(slurp(outcome.path), expected);
    EXPECT_EQ(outcome.size, expected.size());
    // Nothing but the export is left beside the log.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(LogExport, OneLaunchTakesThePreviousSessionFromTheLatestEarlierDay) {
    const std::string current = banner(3) + "12:00:03 [INFO] today\n";
    write("tessary-2026-03-14.log", current);
    write("tessary-2026-03-10.log", banner(0));
    const std::string yesterday_last = banner(2) + "12:00:02 [INFO] yesterday's last\n";
    auto yesterday = write("tessary-2026-03-13.log", banner(1) + "12:00:01 [INFO] yesterday\n" + yesterday_last);
    write("tessary-2026-03-15.log", banner(4));  // later than ours: never the previous one
    write("tessary-notes.txt", "x");
    const std::size_t y_size = fs::file_size(yesterday);
    EXPECT_EQ(slurp(run().path), header() + section("PREVIOUS SESSION", yesterday, y_size - yesterday_last.size(), y_size) +
                                     yesterday_last + section("CURRENT SESSION", log(), 0, current.size()) + current);

    // An earlier file without any banner is taken whole.
    write("tessary-2026-03-13.log", "12:00:00 [INFO] old format\n");
    EXPECT_EQ(slurp(run().path), header() + section("PREVIOUS SESSION", yesterday, 0, 27) +
                                     "12:00:00 [INFO] old format\n" + section("CURRENT SESSION", log(), 0, current.size()) +
                                     current);
}

TEST_F(LogExport, WithoutAnEarlierSessionThePreviousOneIsNoneFound) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t current_start;
    } cases[] = {
        {"first launch ever", "10:00:00 [INFO] stray\n" + banner(1) + "12:00:01 [INFO] only launch\n", 22},
        // No banner at all (file logging that lost its banner): everything is the current session.
        {"no banner", "10:00:00 [INFO] a\n10:00:01 [INFO] b\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("tessary-2026-03-14.log", c.text);
        write("tessary-2026-03-13.log", banner(0));  // ignored when our file has no banner
        if (c.current_start != 0) fs::remove(dir_ / "tessary-2026-03-13.log");
        EXPECT_EQ(slurp(run().path), header() + "\n##### PREVIOUS SESSION: none found #####\n" +
                                         section("CURRENT SESSION", log(), c.current_start, c.text.size()) +
                                         c.text.substr(c.current_start));
    }
}

TEST_F(LogExport, LongSessionsKeepHeadAndTailAndASessionAtItsLimitIsCopiedWhole) {
    // The previous session is exactly 3 MiB; the current one 6000000 bytes.
    const std::string previous = banner(1) + filler(le::kPreviousLimit - banner(1).size(), 100, 'p');
    const std::string current = banner(2) + filler(6000000 - banner(2).size(), 98, 'c');
    ASSERT_EQ(previous.size(), 3145728u);
    write("tessary-2026-03-14.log", previous + current);
    auto outcome = run();
    EXPECT_TRUE(outcome.trimmed);
    const std::string text = slurp(outcome.path);

    const std::string prev_header = section("PREVIOUS SESSION", log(), 0, previous.size());
    const std::string cur_header = section("CURRENT SESSION", log(), previous.size(), previous.size() + current.size());
    // (Compared as booleans: a difference in megabytes of text is not worth printing.)
    ASSERT_TRUE(text.substr(0, header().size() + prev_header.size() + previous.size() + cur_header.size()) ==
                header() + prev_header + previous + cur_header);
    std::string body = text.substr(header().size() + prev_header.size() + previous.size() + cur_header.size());

    // Head: the first quarter of 5 MiB, ended after its last line feed.
    const std::string head_window = current.substr(0, 1310720);
    const std::string head = head_window.substr(0, head_window.rfind('\n') + 1);
    // Tail: the last three quarters, begun after their first line feed.
    const std::string tail_window = current.substr(current.size() - 3932160);
    const std::string tail = tail_window.substr(tail_window.find('\n') + 1);
    EXPECT_TRUE(body == head + "\n##### ... 757120 bytes of this session omitted to keep the export small ... #####\n" + tail);
    EXPECT_NE(body.find("\n##### ... 757120 bytes of this session omitted to keep the export small ... #####\n"),
              std::string::npos);
    EXPECT_LT(head.size(), 1310720u);
    EXPECT_LT(tail.size(), 3932160u);

    // The limit itself is not cut.
    write("tessary-2026-03-14.log", previous + banner(2));
    EXPECT_FALSE(run().trimmed);
}

TEST_F(LogExport, SessionStartsAreFoundAcrossWindowEdgesAndInLongLines) {
    const std::string line = banner(1);
    const std::size_t L = line.size(), window = 1048576;
    // Where the edge of the last 1 MiB falls, counted from the banner line's first byte.
    struct Case {
        const char* name;
        std::size_t before;  // bytes before the banner line
        std::size_t edge;    // the window edge's offset within the banner line
    } cases[] = {
        {"marker across the window edge", 2 * window, 16 + 9},
        {"marker just inside the earlier window", 2 * window, 16 + 18},
        {"line start before the window", 2 * window, 5},
        {"banner at the very start", 0, 16 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = filler(c.before, 90) + line + filler(window - L + c.edge, 90);
        auto path = write("split.log", text);
        auto file = le::InputFile::open(path);
        ASSERT_TRUE(file);
        auto starts = le::split_sessions(*file, text.size(), 2);
        ASSERT_TRUE(starts);
        EXPECT_EQ(*starts, std::vector<std::uint64_t>{c.before});
    }
    // Two wanted, three present: the two latest, latest first; searching from an offset ignores
    // what follows it.
    const std::string text = banner(1) + filler(5000) + banner(2) + filler(1500000) + banner(3) + filler(10);
    auto path = write("split.log", text);
    auto file = le::InputFile::open(path);
    const std::uint64_t second = banner(1).size() + 5000, third = second + banner(2).size() + 1500000;
    EXPECT_EQ(*le::split_sessions(*file, text.size(), 2), (std::vector<std::uint64_t>{third, second}));
    EXPECT_EQ(*le::split_sessions(*file, third, 5), (std::vector<std::uint64_t>{second, 0}));
}

TEST_F(LogExport, APeerTextWithLineBreaksAndEscapesIsOneLineAndNoSessionStart) {
    const auto when = sys_days{year{2026} / 3 / 14} + 12h;
    using ks_base::log::Level;
    const std::string first = shared::logging::format_line(when, Level::Info, banner(1).substr(16, banner(1).size() - 17));
    const std::string peer = shared::logging::format_line(
        when, Level::Info, std::string_view("[TYS] hi\n=== SESSION START 2026-03-14 | pid 6 | fake ===\x1b[2J\0!", 62));
    const std::string second = shared::logging::format_line(when, Level::Info, banner(2).substr(16, banner(2).size() - 17)) +
                               peer + shared::logging::format_line(when, Level::Warn, "after");
    EXPECT_EQ(peer, "12:00:00 [INFO] [TYS] hi\\u{a}=== SESSION START 2026-03-14 | pid 6 | fake ===\\u{1b}[2J\\u{0}!\n");
    write("tessary-2026-03-14.log", first + second);
    EXPECT_EQ(slurp(run().path), header() + section("PREVIOUS SESSION", log(), 0, first.size()) + first +
                                     section("CURRENT SESSION", log(), first.size(), first.size() + second.size()) +
                                     second);
}

void set_age(const fs::path& p, system_clock::time_point now, seconds age) {
    const auto when = now - age;
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(LogExport, TheLatestCrashReportOfTheLastTwoDaysIsAppended) {
    const std::string current = banner(1);
    write("tessary-2026-03-14.log", current);
    auto old_report = write("crash-100.txt", "old\n");
    auto recent = write("crash-200.txt", "recent " + std::string(300000, 'r'));
    auto older_recent = write("crash-300.txt", "older\n");
    auto not_crash = write("crash-400.log", "not a report\n");
    set_age(old_report, kNow, hours(49));
    set_age(recent, kNow, hours(47));
    set_age(older_recent, kNow, hours(47) + seconds(1));
    set_age(not_crash, kNow, seconds(1));
    const std::string base = header() + "\n##### PREVIOUS SESSION: none found #####\n" +
                             section("CURRENT SESSION", log(), 0, current.size()) + current;
    EXPECT_EQ(slurp(run().path), base + "\n##### CRASH REPORT " + recent.string() + " #####\n" +
                                     slurp(recent).substr(0, 262144));

    // A report from the future counts as new; once every report is too old, none is appended.
    auto future = write("crash-500.txt", "from the future\n");
    set_age(future, kNow, -hours(1));
    EXPECT_EQ(slurp(run().path), base + "\n##### CRASH REPORT " + future.string() + " #####\nfrom the future\n");
    for (auto p : {recent, older_recent, future}) set_age(p, kNow, hours(49));
    EXPECT_EQ(slurp(run().path), base);
}

TEST_F(LogExport, TheThreadRevealsTheFileAndSendsOneResult) {
    write("tessary-2026-03-14.log", banner(1));
    {
        auto [tx, rx] = tessary_rs::client::oneshot::channel<le::LogExportResult>();
        le::thread_main(std::move(tx), log(), "20260314-130000");
        auto result = rx.try_recv();
        ASSERT_TRUE(result && result->has_value());
        EXPECT_EQ((*result)->path, dir_ / "export-20260314-130000.log");
        ASSERT_EQ(launcher_.started.size(), 1u);
        EXPECT_EQ(launcher_.started[0].first, "explorer.exe");
        EXPECT_EQ(launcher_.started[0].second,
                  std::vector<std::string>{"/select,\"" + (dir_ / "export-20260314-130000.log").string() + "\""});
    }
    {
        // A file manager that cannot start is a warn line; the export still succeeds.
        launcher_.fail = true;
        ks_base::log::Capture capture;
        auto [tx, rx] = tessary_rs::client::oneshot::channel<le::LogExportResult>();
        le::thread_main(std::move(tx), log(), "20260314-130001");
        auto result = rx.try_recv();
        ASSERT_TRUE(result && result->has_value());
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ks_base::log::Level::Warn);
        EXPECT_EQ(lines[0].target, "shared::overlay");
        EXPECT_EQ(lines[0].message, "Could not open Explorer on the log export: No such file or directory (os error 2)");
    }
    struct Case {
        fs::path log_file;
        std::string text;
    } failures[] = {
        {"tessary-2026-03-14.log",
         "log file has no parent directory (log file: tessary-2026-03-14.log)"},
        {dir_ / "tessary-2026-03-12.log",
         "No such file or directory (os error 2) (log file: " + (dir_ / "tessary-2026-03-12.log").string() + ")"},
    };
    for (const auto& c : failures) {
        auto [tx, rx] = tessary_rs::client::oneshot::channel<le::LogExportResult>();
        le::thread_main(std::move(tx), c.log_file, "20260314-130002");
        auto result = rx.try_recv();
        ASSERT_TRUE(result && !result->has_value());
        EXPECT_EQ(result->error(), c.text);
    }
    // A failed export leaves no half-written file under the export's name.
    EXPECT_FALSE(fs::exists(dir_ / "export-20260314-130002.log"));
    EXPECT_FALSE(fs::exists(dir_ / ".export-20260314-130002.log.tmp"));
}

}  // namespace log_export_test
