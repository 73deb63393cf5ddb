#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "shared/logging.hpp"

namespace logging_test {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-03-14 14:03:07 UTC
const system_clock::time_point kWhen = sys_days{year{2026} / 3 / 14} + 14h + 3min + 7s;

class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(LogLine, PrefixIsTheUtcTimeOfDayAndTheLevelWordInBrackets) {
    LocalZone zone("UTC-1");  // one hour ahead of UTC: the prefix must not follow it
    struct Case {
        ks_base::log::Level level;
        const char* message;
        const char* line;
    } cases[] = {
        {ks_base::log::Level::Error, "boom", "14:03:07 [ERROR] boom\n"},
        {ks_base::log::Level::Warn, "careful", "14:03:07 [WARN] careful\n"},
        {ks_base::log::Level::Info, "{} stays as is", "14:03:07 [INFO] {} stays as is\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(shared::logging::format_line(kWhen, c.level, c.message), c.line);
}

TEST(LogLine, ControlCharactersOfAMessageAreEscapedSoThatEachRecordIsOneLine) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view message;
        const char* line;
    } cases[] = {
        {"two\nlines\r\n"sv, "12:00:00 [INFO] two\\u{a}lines\\u{d}\\u{a}\n"},
        {"\x1b[2J\x1b[31mred"sv, "12:00:00 [INFO] \\u{1b}[2J\\u{1b}[31mred\n"},
        {"nul\0byte\x7f del"sv, "12:00:00 [INFO] nul\\u{0}byte\\u{7f} del\n"},
        // Tab stays, and so do the bytes of UTF-8 text.
        {"a\tb \xc3\xa9"sv, "12:00:00 [INFO] a\tb \xc3\xa9\n"},
        // A peer cannot forge a session start on a line of its own.
        {"hi\n=== SESSION START 2026"sv, "12:00:00 [INFO] hi\\u{a}=== SESSION START 2026\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shared::logging::format_line(sys_days{year{2026} / 1 / 1} + 12h, ks_base::log::Level::Info, c.message),
                  c.line);
    }
    EXPECT_EQ(shared::logging::format_line(sys_days{year{2026} / 1 / 1} + 5s, ks_base::log::Level::Info, "x"),
              "00:00:05 [INFO] x\n");
}

TEST(LogLine, BannerAndFileNameUseTheLocalDate) {
    LocalZone zone("UTC-1");
    EXPECT_EQ(shared::logging::session_banner(kWhen, 4242),
              "=== SESSION START 2026-03-14 15:03:07 | pid 4242 | this file is APPENDED across launches: "
              "everything above belongs to an earlier run ===");
    EXPECT_EQ(shared::logging::log_file_name(kWhen), "tessary-2026-03-14.log");
    // 23:30 UTC is already the next day one hour ahead.
    EXPECT_EQ(shared::logging::log_file_name(sys_days{year{2026} / 3 / 14} + 23h + 30min),
              "tessary-2026-03-15.log");
}

struct ChildResult {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

ChildResult run_child(const fs::path& libdir, const std::string& message, const fs::path& scratch,
                      const std::string& env = "") {
    static int n = 0;
    fs::path out = scratch / ("out" + std::to_string(n));
    fs::path err = scratch / ("err" + std::to_string(n++));
    std::string cmd = "cd '" + scratch.string() + "' && " + env + " TZ=UTC-1 '" KS_LOG_CHILD "' '" + libdir.string() + "' '" +
                      message + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(cmd.c_str());
    return {status, slurp(out), slurp(err)};
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ks-log-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "lib");
        fs::create_directories(root_ / "cwd");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(LogFileTest, CreatesTheDailyFileWithABannerAndASecondLaunchAppends) {
    auto first = run_child(root_ / "lib", "first launch", root_ / "cwd");
    auto second = run_child(root_ / "lib", "second launch", root_ / "cwd");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.err, m, std::regex("LOGFILE=(.*)\n"))) << first.err;
    fs::path file = m[1].str();
    EXPECT_EQ(file.parent_path(), root_ / "lib" / "log");
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(tessary-\d{4}-\d{2}-\d{2}\.log)")));
    EXPECT_NE(first.err.find("ARMED=" + (root_ / "lib" / "log").string() + "\n"), std::string::npos);
    EXPECT_NE(first.err.find("MODSTACK=2\n"), std::string::npos);  // the report ran: icon override not loaded
    EXPECT_NE(first.err.find("MAXLEVEL=3\n"), std::string::npos);

    std::string text = slurp(file);
    const std::regex line_re(R"((\d\d):(\d\d):(\d\d) \[(INFO|WARN|ERROR)\] (.*))");
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) {
        all.push_back(l);
        // The crash handler's and the mod-stack report's lines have tests of their own.
        if (l.find("crash-handler armed") == std::string::npos && l.find("mod stack: ") == std::string::npos) {
            lines.push_back(l);
        }
    }
    ASSERT_EQ(lines.size(), 8u) << text;
    const std::string log_folder = (root_ / "lib" / "log").string();
    // Set-up order: banner, the crash handler's arming line, the logger line, the mod-stack report.
    ASSERT_GE(all.size(), 4u);
    EXPECT_NE(all[0].find("=== SESSION START "), std::string::npos) << text;
    EXPECT_EQ(all[1].substr(9), "[INFO] crash-handler armed: fatal exceptions will be reported as module+offset "
                                "(crash-<pid>.txt beside the log, mirrored into this log)");
    EXPECT_EQ(all[2].substr(9), "[INFO] Logger initialized beside client DLL: " + log_folder);
    EXPECT_EQ(all[3].substr(9), "[INFO] mod stack: loader = non-mh3 (ModWeaver2 or a host randomizer); using this "
                                "DLL's own directory");
    for (int launch = 0; launch < 2; ++launch) {
        const auto* l = &lines[static_cast<std::size_t>(launch * 4)];
        std::smatch b;
        ASSERT_TRUE(std::regex_match(l[0], b, line_re)) << l[0];
        EXPECT_EQ(b[4].str(), "INFO");
        std::smatch banner;
        const std::string message = b[5].str();
        ASSERT_TRUE(std::regex_match(message, banner,
                                     std::regex(R"(=== SESSION START (\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d) \| pid \d+ \| )"
                                                R"(this file is APPENDED across launches: everything above belongs to an earlier run ===)")))
            << l[0];
        // The prefix is UTC, the banner local time one hour ahead.
        int prefix_h = std::stoi(b[1].str()), local_h = std::stoi(banner[2].str());
        EXPECT_EQ((prefix_h + 1) % 24, local_h);
        EXPECT_EQ(file.filename().string(), "tessary-" + banner[1].str() + ".log");
        EXPECT_EQ(l[1].substr(9), "[INFO] Logger initialized beside client DLL: " + log_folder);
        EXPECT_EQ(l[2].substr(9), launch == 0 ? "[INFO] first launch" : "[INFO] second launch");
        EXPECT_EQ(l[3].substr(9), "[WARN] a warning");
    }
    // The terminal shows warn and above only.
    EXPECT_EQ(first.out.find("[INFO]"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("[WARN] a warning\n"), std::string::npos) << first.out;
}

// An info line, and on a frame of the game a warning too, waits for the outputs' writer threads; a
// process that ends abnormally right after them still leaves them in the file and on the
// terminal, however it ends.
TEST_F(LogFileTest, LinesQueuedJustBeforeAnAbnormalEndAreInTheFileAndOnTheTerminal) {
    for (const std::string end : {"abort", "terminate", "panic", "fault"}) {
        SCOPED_TRACE(end);
        fs::remove_all(root_ / "lib" / "log");
        // The sanitizer's own fault handler stays out of the way of the crash handler's.
        auto r = run_child(root_ / "lib", "the last words", root_ / "cwd",
                           "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0 KS_LOG_CHILD_END=" + end);
        EXPECT_NE(r.status, 0) << r.err;
        std::string text;
        if (fs::exists(root_ / "lib" / "log")) {
            for (const auto& entry : fs::directory_iterator(root_ / "lib" / "log")) {
                if (entry.path().extension() == ".log") text += slurp(entry.path());
            }
        }
        const auto words = text.find("[INFO] the last words\n");
        EXPECT_NE(words, std::string::npos) << text << r.err;
        EXPECT_NE(text.find("[WARN] the last warning\n", words), std::string::npos) << text << r.err;
        EXPECT_NE(text.find("=== SESSION START "), std::string::npos) << text;
        EXPECT_NE(r.out.find("[WARN] the last warning\n"), std::string::npos) << r.out;
    }
}

TEST_F(LogFileTest, WithoutAWritableLogFolderOnlyTheTerminalIsUsed) {
    // A plain file where the log folder should be makes the folder impossible to create, even for
    // root, for whom permission bits do not stop anything.
    std::ofstream(root_ / "lib" / "log") << "in the way";
    auto r = run_child(root_ / "lib", "not in any file", root_ / "cwd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("LOGFILE=none\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MAXLEVEL=2\n"), std::string::npos) << r.err;
    // The crash handler is armed all the same, and the mod-stack report runs.
    EXPECT_NE(r.err.find("ARMED=" + (root_ / "lib" / "log").string() + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MODSTACK=2\n"), std::string::npos);
    EXPECT_NE(r.out.find("[WARN] a warning\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SESSION START"), std::string::npos);
    EXPECT_EQ(r.out.find("not in any file"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "cwd" / "log"));
}

// Info lines reach the file from the output's writer thread, in the order they were logged; a
// warning or an error is in the file, behind everything logged before it, when its call returns;
// a flush writes all that is queued; an output that goes away writes what it still holds.
TEST_F(LogFileTest, FileLinesKeepTheirOrderAndAWarningOrAFlushWritesThemAtOnce) {
    const fs::path file = root_ / "cwd" / "out.log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto output = shared::logging::make_file_output(fd);
    auto line = [](ks_base::log::Level level, const std::string& text) {
        return shared::logging::format_line(kWhen, level, text);
    };
    std::string expected;
    auto put = [&](ks_base::log::Level level, const std::string& text) {
        output->write(ks_base::log::Record{level, "t", text}, kWhen);
        expected += line(level, text);
    };
    put(ks_base::log::Level::Info, "first");
    // The writer thread hands queued lines over on its own.
    const auto deadline = steady_clock::now() + 10s;
    while (slurp(file) != expected && steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(slurp(file), expected);
    for (int i = 0; i < 200; ++i) put(ks_base::log::Level::Info, "info " + std::to_string(i));
    put(ks_base::log::Level::Warn, "a warning");
    EXPECT_EQ(slurp(file), expected);
    for (int i = 0; i < 50; ++i) put(ks_base::log::Level::Info, "more " + std::to_string(i));
    put(ks_base::log::Level::Error, "an error");
    EXPECT_EQ(slurp(file), expected);
    put(ks_base::log::Level::Info, "then info");
    output->flush();
    EXPECT_EQ(slurp(file), expected);
    put(ks_base::log::Level::Info, "for a reader");
    shared::logging::flush_file_outputs();
    EXPECT_EQ(slurp(file), expected);
    EXPECT_TRUE(output->try_flush());
    // A long run: what the writer has not taken yet goes when the output does.
    for (int i = 0; i < 2000; ++i) put(ks_base::log::Level::Info, std::string(80, 'x') + std::to_string(i));
    output.reset();
    EXPECT_EQ(slurp(file), expected);
    ::close(fd);
}

// A pipe nobody has read, filled to the brim: a blocking write to it waits until it is read.
struct FullPipe {
    int reader = -1, writer = -1;
    std::size_t filler = 0;  // the bytes that fill it
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        reader = ends[0];
        writer = ends[1];
        if (::fcntl(writer, F_SETFL, O_NONBLOCK) != 0) return false;
        const std::string block(4096, '.');
        for (;;) {
            const ssize_t n = ::write(writer, block.data(), block.size());
            if (n <= 0) break;
            filler += static_cast<std::size_t>(n);
        }
        return ::fcntl(writer, F_SETFL, 0) == 0;
    }
    ~FullPipe() {
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }
};

// On a frame of the game a warning does not wait for its file: here the file is a pipe nobody
// reads, so a write would block; the warning is queued and arrives once the pipe is read. Off a
// frame the same warning is written at once.
TEST_F(LogFileTest, OnAFrameAWarningIsQueuedAndNeverWaitsForItsFile) {
    FullPipe pipe;
    ASSERT_TRUE(pipe.open());
    const int reader = pipe.reader, writer = pipe.writer;
    const std::size_t filler = pipe.filler;
    auto output = shared::logging::make_file_output(writer);
    auto logged = std::async(std::launch::async, [&] {
        const shared::logging::FrameLines frame_lines;
        output->write(ks_base::log::Record{ks_base::log::Level::Warn, "t", "a warning on a frame"}, kWhen);
    });
    const bool returned = logged.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the frame waited for the file";
    // Reading the pipe lets the writer thread (or the blocked frame) through.
    const std::string line = shared::logging::format_line(kWhen, ks_base::log::Level::Warn, "a warning on a frame");
    std::string read;
    const auto deadline = steady_clock::now() + 10s;
    char buffer[4096];
    while (read.size() < filler + line.size() && steady_clock::now() < deadline) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) break;
        read.append(buffer, static_cast<std::size_t>(n));
    }
    logged.wait();
    EXPECT_EQ(read.substr(filler), line);
    // Off a frame: at once, so it is in the pipe when the call returns.
    output->write(ks_base::log::Record{ks_base::log::Level::Error, "t", "an error off a frame"}, kWhen);
    const std::string error = shared::logging::format_line(kWhen, ks_base::log::Level::Error, "an error off a frame");
    ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    EXPECT_EQ(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string(), error);
    output.reset();
}

// Nor does a frame wait while another thread's warning waits for the file: that thread holds the
// file's writer, not the frame's way into its queue.
TEST_F(LogFileTest, AFrameDoesNotWaitForAnotherThreadsWarningToBeWritten) {
    FullPipe pipe;
    ASSERT_TRUE(pipe.open());
    const int reader = pipe.reader, writer = pipe.writer;
    std::vector<std::unique_ptr<shared::logging::Output>> outputs;
    outputs.push_back(shared::logging::make_file_output(writer));
    shared::logging::CombinedLogger logger(std::move(outputs), ks_base::system_clock());
    // Off a frame: written at once, so it blocks on the full pipe.
    auto blocked = std::async(std::launch::async, [&] {
        logger.log(ks_base::log::Record{ks_base::log::Level::Warn, "t", "off a frame"});
    });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    auto frame = std::async(std::launch::async, [&] {
        const shared::logging::FrameLines frame_lines;
        logger.log(ks_base::log::Record{ks_base::log::Level::Warn, "t", "on a frame"});
    });
    EXPECT_EQ(frame.wait_for(10s), std::future_status::ready) << "the frame waited for the other thread's write";
    std::string read;
    char buffer[4096];
    const auto deadline = steady_clock::now() + 10s;
    while (read.find("on a frame") == std::string::npos && steady_clock::now() < deadline) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) break;
        read.append(buffer, static_cast<std::size_t>(n));
    }
    blocked.wait();
    frame.wait();
    EXPECT_NE(read.find("[WARN] off a frame\n"), std::string::npos);
    EXPECT_NE(read.find("[WARN] on a frame\n"), std::string::npos);
}

}  // namespace logging_test
