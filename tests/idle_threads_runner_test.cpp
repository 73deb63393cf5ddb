// The client's threads in the headless runner, connected to the test server fixture serving the
// demo's room and idle in the world: each carries a name of its own, and none wakes up unless work
// is handed to it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/thread.hpp"
#include "fixture/room.hpp"
#include "fixture/test_server.hpp"
#include "runner_support.hpp"

namespace idle_threads_runner_test {

namespace fs = std::filesystem;

struct Thread {
    long tid = 0;
    bool client = false;
    std::string name;
    std::uint64_t voluntary = 0;
};

struct WorkerCounts {
    std::uint64_t jobs = 0, wakes = 0, idle_wakes = 0;
};

// One `show_threads` listing: the threads by id and the workers' own counts by worker.
struct Listing {
    std::map<long, Thread> threads;
    std::map<std::string, WorkerCounts> workers;
};

std::vector<Listing> listings(const std::string& out) {
    static const std::regex thread_line(
        R"re(^runner: thread ([0-9]+) (game|client) "([^"]*)" cpu [0-9]+ voluntary ([0-9]+) nonvoluntary [0-9]+$)re");
    static const std::regex worker_line(R"(^runner: worker (\S+) jobs ([0-9]+) wakes ([0-9]+) idle-wakes ([0-9]+)$)");
    std::vector<Listing> all;
    bool in_listing = false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, thread_line)) {
            if (!in_listing) all.emplace_back();
            in_listing = true;
            all.back().threads[std::stol(m[1])] = Thread{std::stol(m[1]), m[2] == "client", m[3], std::stoull(m[4])};
        } else if (std::regex_match(line, m, worker_line) && !all.empty()) {
            all.back().workers[m[1]] = WorkerCounts{std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
            in_listing = false;
        }
    }
    return all;
}

// The client in the world of the demo's room, after the in-world hold, with nothing arriving (what
// the room sends granted, the scouts answered, the last delayed re-arm run and the client's file
// work done): the threads are listed, 300 frames pass (five seconds of the game's time), and they
// are listed again.
class IdleInTheWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path source = KS_SOURCE_DIR;
        auto room = fixture::parse_room(boost::json::parse(ks_test::slurp(source / "apps/fixture/rooms/sample.json")));
        ASSERT_TRUE(room.has_value()) << room.error();
        auto server = fixture::TestServer::start({.room = std::move(*room)});
        ASSERT_TRUE(server.has_value()) << server.error();
        ks_test::ClientDir dir("idle-threads");
        dir.write("tyconfig.json", fmt::format(R"({{"url":"{}","slot":"Tarn","probes":{{"update_check":false}}}})",
                                               (*server)->url("ws")));
        for (const auto& table : fs::directory_iterator(source / "apps/runner/package")) {
            fs::copy_file(table.path(), dir.path() / table.path().filename());
        }
        dir.write("scenario.json", R"json([
          {"do": "wait_for", "text": "Game system initialized."},
          {"do": "enter_world"},
          {"do": "wait_for", "text": "save persistence armed"},
          {"do": "wait_for", "text": "TY item scout: cache ready"},
          {"do": "wait_held", "items": {"0x400003e8": 1}},
          {"do": "wait_for", "text": "suppression-rearm: delayed ItemLotParam verification at +2500ms"},
          {"do": "wait_saved"},
          {"do": "show_threads"},
          {"do": "wait", "frames": 300},
          {"do": "show_threads"}
        ])json");
        auto r = ks_test::run_runner(dir, {"--scenario", (dir.path() / "scenario.json").string()});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        out_ = new std::string(std::move(r.out));
    }
    static void TearDownTestSuite() {
        delete out_;
        out_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(out_, nullptr);
        seen_ = listings(*out_);
        ASSERT_EQ(seen_.size(), 2u) << *out_;
    }

    static std::string* out_;
    std::vector<Listing> seen_;
};

std::string* IdleInTheWorld::out_ = nullptr;

// Every thread the client started carries a name of its own: threads share a name only when they
// do the same work (the blocking pool's), and the long-lived workers are there by name.
TEST_F(IdleInTheWorld, EveryClientThreadIsNamedAndNoTwoKindsShareAName) {
    const std::set<std::string> shared_by_one_kind = {"ks-pool"};
    for (const auto& listing : seen_) {
        std::map<std::string, int> by_name;
        for (const auto& [tid, t] : listing.threads) {
            if (!t.client) continue;
            EXPECT_TRUE(t.name.starts_with("ks-") && t.name != "ks-runner")
                << "thread " << tid << " is unnamed or named as the game's: \"" << t.name << "\"";
            ++by_name[t.name];
        }
        for (const auto& [name, n] : by_name) {
            if (!shared_by_one_kind.contains(name)) {
                EXPECT_EQ(n, 1) << n << " client threads are named " << name;
            }
        }
        for (const char* worker : {"ks-file-jobs", "ks-save-writer", "ks-log-file", "ks-driver-jobs", "ks-net-reader",
                                   "ks-pool", "ks-launcher", "ks-wakes"}) {
            EXPECT_TRUE(by_name.contains(worker)) << "no client thread is named " << worker << "\n" << *out_;
        }
    }
}

// The workers sleep until work is handed to them: the file-jobs worker and the save writer never
// wake without a job, and the client's threads together wake a few times in five seconds of the
// idle game, not on a timer (a poll every 25 ms alone would be 30 wake-ups over these frames at
// the fastest pace; at 1 ms, hundreds).
TEST_F(IdleInTheWorld, TheWorkersSleepUntilWorkIsHandedToThem) {
    for (const auto& listing : seen_) {
        for (const char* worker : {"file-jobs", "save-writer"}) {
            ASSERT_TRUE(listing.workers.contains(worker)) << *out_;
            const auto& c = listing.workers.at(worker);
            EXPECT_EQ(c.idle_wakes, 0u) << worker;
            EXPECT_LE(c.wakes, c.jobs + 1) << worker;  // one more while a job runs
        }
    }
    // Wake-ups are counted by the times a thread gave the CPU up of its own accord: on a loaded
    // machine a thread at work is also preempted, which says nothing of how often it woke.
    // The waker is counted apart: it wakes only for the wakes the frames hand it, and how many it
    // is handed depends on the machine (a frame the machine slowed past the dear-frame mark leaves
    // its wake to the waker's timer, and hand-overs close together keep the waker looking for more
    // for a linger). Per wake it makes it wakes at most once for the timer and once a look through
    // one linger; a waker on a timer of its own would wake hundreds of times in these frames.
    std::uint64_t wakes = 0;
    std::uint64_t waker = 0;
    std::string each;
    for (const auto& [tid, after] : seen_[1].threads) {
        const auto before = seen_[0].threads.find(tid);
        if (!after.client || before == seen_[0].threads.end()) continue;
        const auto n = after.voluntary - before->second.voluntary;
        (after.name == "ks-wakes" ? waker : wakes) += n;
        each += fmt::format(" {}={}", after.name, n);
    }
    fmt::print("wake-ups over 300 idle frames: {} and the waker's {} ({})\n", wakes, waker, each);
    EXPECT_LT(wakes, 20u) << "wake-ups over 300 idle frames:" << each;
    const std::uint64_t per_wake = 2 + platform::os::kWakerLinger / platform::os::kWakerLook;
    EXPECT_LE(waker, per_wake * (wakes + 1)) << "wake-ups over 300 idle frames:" << each;
}

}  // namespace idle_threads_runner_test
