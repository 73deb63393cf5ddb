/*
 * Starts the client in the runner under different conditions and reads back what each start left:
 * exit status, standard output, standard error and the client's log. Most runs go through
 * run_until, whose scenario waits for the log line or overlay window that marks the outcome; the
 * others run for a set number of frames. A refused or failed start is also expected to exit with
 * 0, so the outcome is told by the count of registered tasks, the message boxes on standard error,
 * the overlay windows on standard output, and which log lines are absent. Each run has a client
 * directory of its own, so no case sees another's files.
 */
#include <gtest/gtest.h>

#include "runner_support.hpp"

namespace startup_test {

using ks_test::ClientDir;
using ks_test::run_runner;

// Runs the runner in `dir` with `args` and a scenario of `steps` (a JSON array's items).
ks_test::RunResult run_until(const ClientDir& dir, std::vector<std::string> args, const std::string& steps) {
    // The brackets make the array, so callers pass bare objects separated by commas.
    dir.write("scenario.json", "[" + steps + "]");
    // The arguments are taken by value, so the scenario option is added to this call's copy only.
    args.insert(args.end(), {"--scenario", (dir.path() / "scenario.json").string()});
    return run_runner(dir, args);
}

// Positions of `lines` in `text`, which must appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
    // The search position only moves forward: each line is looked for after the end of the one
    // before, so a line listed twice must occur twice.
    std::size_t at = 0;
    for (const auto& line : lines) {
        auto pos = text.find(line, at);
        // A fatal assertion in a helper returns from the helper alone; the calling test is marked
        // failed but goes on with its next checks.
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = pos + line.size();
    }
}

TEST(Startup, AnAttachRunsTheWorkerThroughTheOverlayInstallAndRegistersTheTask) {
    ClientDir dir("normal");
    auto r = run_until(dir, {}, R"({"do": "wait_for", "log": "TY overlay graphics hooks installed."})");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_in_order(r.out, {"Worker thread initialized.", "Game system initialized.",
                            "TY overlay graphics hook installation starting.", "TY overlay graphics hooks installed."});
    // The overlay hooks alone do not prove a full start: the fatal starts below install them too,
    // with 0 tasks registered.
    EXPECT_NE(r.out.find("1 registered task(s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("#fatal-error"), std::string::npos) << r.out;
    EXPECT_EQ(r.message_boxes(), 0u) << r.err;
    // A missing configuration file is all defaults, not a fatal error.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tyconfig.json"));
}

TEST(Startup, StartupFailuresShowOnlyTheFatalErrorWindowAndStillFinishTheWorker) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* config;  // nullptr: no file
        const char* window_text;
    } cases[] = {
        {"task system never appears", {"--no-cstask"}, nullptr,
         "The game did not finish registering its internal objects"},
        {"unparsable configuration", {}, "{\"url\": ", "config file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case names the directory (fatal-0, fatal-1). The subtraction needs c to
        // be a reference into the array; a copy would have an unrelated address.
        ClientDir dir(std::string("fatal-") + std::to_string(&c - cases));
        if (c.config) dir.write("tyconfig.json", c.config);
        // Waits for the window itself, since the log lines checked below also appear in a normal
        // start.
        auto r = run_until(dir, c.args, R"({"do": "wait_for_overlay", "window": "#fatal-error"})");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Game system initialized."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("TY overlay graphics hooks installed."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("0 registered task(s)"), std::string::npos) << r.out;
        // The newline ends the window's name, so a longer name with this beginning does not match.
        // Together with the count of 1 on the bare prefix, it proves that no other window was
        // shown.
        EXPECT_NE(r.out.find("runner: overlay window #fatal-error\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.count("runner: overlay window "), 1u) << r.out;
        // Wrapped text: compare without line breaks.
        std::string text = r.out.substr(r.out.find("runner: overlay text: "));
        // A phrase may be split by the wrapping: "config" and "file" on two lines become "config
        // file" again and match.
        std::replace(text.begin(), text.end(), '\n', ' ');
        EXPECT_NE(text.find(c.window_text), std::string::npos) << text;
        EXPECT_EQ(r.message_boxes(), 0u) << r.err;
    }
}

TEST(Startup, ARefusedHostVersionShowsOneMessageBoxAndStartsNothingElse) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* refusal;
    } cases[] = {
        {"german 2.7.1.0", {"--build", "2.7.1.0", "--language", "0x0407"}, "0x0007"},
        {"wrong product", {"--product", "Kestrune "}, "Kestrune "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientDir dir(std::string("refused-") + std::to_string(&c - cases));
        // The case is const, so its arguments are copied before the frame limit is added.
        auto args = c.args;
        args.insert(args.end(), {"--frames", "40"});
        auto r = run_runner(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.message_boxes(), 1u) << r.err;
        EXPECT_NE(r.err.find("[message box] Kestrune Tessary\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("0 registered task(s), 0 overlay frame(s), 1 message box(es)"), std::string::npos) << r.out;
        // The refusal comes before the worker's first log line, unlike the ShuffleHelper refusal
        // below, where the worker has already started.
        EXPECT_EQ(r.log.find("Worker thread initialized."), std::string::npos) << r.log;
        // The same text is logged once at error level.
        EXPECT_NE(r.log.find("[ERROR] "), std::string::npos) << r.log;
    }
}

TEST(Startup, ALoadedShuffleHelperIsRefusedWithItsTextAndTheWorkerStops) {
    ClientDir dir("shufflehelper");
    // The module path is in capitals while the expected texts say ShuffleHelper.dll, so this also
    // checks that the name is matched without regard to case.
    auto r = run_until(dir, {"--module", "/games/kestrune/rando/SHUFFLEHELPER.DLL"},
                       R"({"do": "wait_for", "log": "ShuffleHelper.dll is incompatible with Kestrune Tessary."})");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string refusal =
        "ShuffleHelper.dll is incompatible with Kestrune Tessary. It hooks item granting and can leave a connected "
        "game unable to receive TY items.\n\n"
        "Remove ShuffleHelper.dll from the randomizer DLL list/output, then relaunch Kestrune.\n\n"
        "The Tessary client has not started.";
    EXPECT_EQ(r.message_boxes(), 1u) << r.err;
    // Title, whole text and closing newline are compared as one piece, so changed wording or an
    // added sentence fails here.
    EXPECT_NE(r.err.find("[message box] KS Tessary Client\n" + refusal + "\n"), std::string::npos) << r.err;
    // Logged at error level (as one escaped line) before the worker stops: no session, no task.
    EXPECT_NE(r.log.find("[ERROR] ShuffleHelper.dll is incompatible with Kestrune Tessary."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[WARN] mod stack: /games/kestrune/rando/SHUFFLEHELPER.DLL IS LOADED -- "), std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("Worker thread initialized."), std::string::npos) << r.log;
    // The worker stops between its own first line and the game system's.
    EXPECT_EQ(r.log.find("Game system initialized."), std::string::npos) << r.log;
    EXPECT_NE(r.out.find("0 registered task(s), 0 overlay frame(s), 1 message box(es)"), std::string::npos) << r.out;
}

TEST(Startup, SupportedBuildsLogTheirStartupNoteOnlyForTheNewerBuilds) {
    struct Case {
        const char* build;
        std::size_t notes;
    } cases[] = {{"2.7.1.1", 1}, {"2.6.2.0", 0}, {"2.6.2.1", 0}, {"2.7.0.0", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        ClientDir dir(std::string("note-") + c.build);
        auto r = run_runner(dir, {"--build", c.build, "--frames", "10"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::size_t warns = 0;
        // The tag "[WARN] " is 7 characters long, so the message begins at pos + 7, and "mod
        // stack: " is 11. The search resumes one character past each match, so every warning is
        // visited once.
        for (auto pos = r.log.find("[WARN] "); pos != std::string::npos; pos = r.log.find("[WARN] ", pos + 1)) {
            // The mod-stack report's warnings are about the install, not the build.
            if (r.log.compare(pos + 7, 11, "mod stack: ") != 0) ++warns;
        }
        EXPECT_EQ(warns, c.notes) << r.log;
    }
}

TEST(Startup, AHeldInstallMutexGivesOnePanicReportAndTheTaskKeepsTicking) {
    ClientDir dir("mutex");
    // The worker waits 30 s for the mutex; the game's frames go on meanwhile, and after.
    auto r = run_until(dir, {"--hold-install-mutex"},
                       R"({"do": "wait_for", "log": "TY overlay hook installation refused: "})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.message_boxes(), 1u) << r.err;
    // 258 is the Windows wait result for a timeout: the mutex stayed held for the whole wait.
    EXPECT_NE(r.err.find("TY overlay hook installation refused: shared overlay installer mutex wait failed "
                         "(WAIT_EVENT(258)); restart the game to retry"),
              std::string::npos)
        << r.err;
    // Only the overlay is lost: the task is registered although no overlay frame is ever drawn.
    EXPECT_NE(r.out.find(" simulated frames, 1 registered task(s), 0 overlay frame(s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.log.find("TY overlay graphics hooks installed."), std::string::npos);
}

// A full disk under the named mutexes' lock files at launch: the wait for the install mutex fails
// (its owner's mark cannot be written). The refusal keeps its text; the log says, on a line of its
// own, which call failed and what the system said.
TEST(Startup, AFullDiskUnderTheInstallMutexIsNamedInTheLog) {
    ClientDir dir("mutex-disk-full");
    auto r = run_until(dir, {"--lock-files-full"},
                       R"({"do": "wait_for", "log": "TY overlay hook installation refused: "})");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.message_boxes(), 1u) << r.err;
    // 4294967295 is 0xFFFFFFFF, the Windows result for a wait that failed, as opposed to the 258
    // of a timeout.
    EXPECT_NE(r.err.find("TY overlay hook installation refused: shared overlay installer mutex wait failed "
                         "(WAIT_EVENT(4294967295)); restart the game to retry"),
              std::string::npos)
        << r.err;
    const std::string cause = "the wait for the shared overlay installer mutex failed: cannot write the owner's mark to ";
    const auto at = r.log.find(cause);
    ASSERT_NE(at, std::string::npos) << r.log;
    // Cuts from the cause to the end of its line. If the log ends without a newline, the length is
    // larger than what remains and substr takes the rest.
    const std::string line = r.log.substr(at, r.log.find('\n', at) - at);
    // %5C is an escaped backslash: the mutex's name holds one, and the lock file's name must not.
    // Error 28 is the system's code for a full disk.
    EXPECT_NE(line.find("mutex-Local%5CKSTessaryPaneshookInstall.v1.lock: No space left on device (os error 28)"),
              std::string::npos)
        << line;
    // The slice starts at the cause, so a refusal appended to the same line would be caught here.
    EXPECT_EQ(line.find("TY overlay hook installation refused"), std::string::npos) << line;
    EXPECT_EQ(r.log.find("TY overlay graphics hooks installed."), std::string::npos);
}

}  // namespace startup_test
