// The game's process under a file-size limit (RLIMIT_FSIZE, as `ulimit -f` sets it): the whole
// client in the headless runner, started in a child process that has the limit, against the test
// server fixture. A write past the limit fails like any failed write, is said, and the game runs
// on.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace file_size_limit_runner_test {

// Tarn (slot 1) plays Kestrune and has a Herb waiting from the start.
constexpr std::string_view kRoom = R"({
  "seed_name": "Limit Seed",
  "games": {
    "Kestrune": {"item_name_to_id": {"Herb": 7001}, "location_name_to_id": {"Chest": 9001}},
    "Lanternfall": {"item_name_to_id": {"Oil": 5001}, "location_name_to_id": {"Crate": 6001}}},
  "players": [
    {"slot": 1, "team": 0, "name": "Tarn", "game": "Kestrune", "locations": {},
     "slot_data": {"versions": "contract/189fbb37 tyworld/1.0.0", "profile": "greenfield", "options": {},
                   "tyIdsToItemIds": {"7001": 1073745824}},
     "start_items": [{"item": 7001, "location": 6001, "player": 2}]},
    {"slot": 2, "team": 0, "name": "Wren", "game": "Lanternfall", "slot_data": {}, "locations": {}}]
})";

// What a child process printed, and how it ended.
struct LimitedRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the runner in a child process whose files may grow to `limit` bytes at most. Its output goes
// through a pipe, which the limit does not touch.
LimitedRun run_limited(const ks_test::ClientDir& dir, rlim_t limit, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    std::vector<std::string> argv_text{KS_RUNNER, "--client-dir", dir.path().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        // As a shell's `ulimit -f` leaves it: the signal the limit sends ends the process unless
        // the process says otherwise.
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit cap{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    ::close(pipe_fds[1]);
    LimitedRun run;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) run.status = status;
    return run;
}

// Under a limit smaller than the save-state file, its write fails with EFBIG instead of ending the
// process: the client says so (the error line, the client window), makes the write again, and the
// runner plays its scenario to the end. The log file, cut short by the same limit, is not where a
// test can look: the runner waits on what the overlay shows.
TEST(FileSizeLimit, AWritePastTheLimitFailsAndIsSaidAndTheGameRunsOn) {
    auto room = fixture::parse_room(boost::json::parse(kRoom));
    ASSERT_TRUE(room.has_value()) << room.error();
    auto server = fixture::TestServer::start({.room = std::move(*room)});
    ASSERT_TRUE(server.has_value()) << server.error();
    ks_test::ClientDir dir("file-size-limit");
    dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                           (*server)->url("ws")));
    // The first of the client's files to be written past the limit is told (its folder's later
    // writes wait behind it).
    const std::string said = ": File too large; items wait until it can";
    dir.write("scenario.json", fmt::format(R"([
      {{"do": "enter_world"}},
      {{"do": "wait_for_overlay", "text": "{}", "seconds": 90}},
      {{"do": "wait", "frames": 30}}
    ])", said));

    const LimitedRun run = run_limited(dir, 96, {"--scenario", (dir.path() / "scenario.json").string()});
    ASSERT_TRUE(WIFEXITED(run.status)) << (WIFSIGNALED(run.status) ? fmt::format("killed by signal {}", WTERMSIG(run.status))
                                                                 : std::string())
                                       << "\n" << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("runner: the overlay shows \"" + said + "\""), std::string::npos) << run.output;
    const bool named = run.output.find("cannot write ty_save_Limit_Seed_Tarn.json" + said) != std::string::npos ||
                       run.output.find("cannot write reconcile.json" + said) != std::string::npos;
    EXPECT_TRUE(named) << run.output;
    EXPECT_NE(run.output.find("File too large -- written again until it lands"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("runner: overlay text: "), std::string::npos) << "the runner ran to its end";
}

}  // namespace file_size_limit_runner_test
