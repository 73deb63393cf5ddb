#pragma once
// The test server fixture's program, run as a child process for a harness: its output goes to a
// file, from which its WebSocket address is read; it ends with the harness (or its object).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

class FixtureProcess {
public:
    // Runs `args` (the program first) with its output in `out_file` and waits up to 30 s for it to
    // say where it serves.
    static std::optional<FixtureProcess> start(std::vector<std::string> args, const std::filesystem::path& out_file) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) return std::nullopt;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) std::_Exit(1);
            const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(args.front().c_str(), argv.data());
            std::_Exit(127);
        }
        FixtureProcess p;
        p.pid_ = pid;
        const std::string marker = "ks-fixture: serving room from ";
        for (int i = 0; i < 600 && p.url_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(out_file);
            for (std::string line; std::getline(in, line);) {
                auto at = line.find(" at ws://");
                if (line.starts_with(marker) && at != std::string::npos) p.url_ = line.substr(at + 4);
            }
        }
        if (p.url_.empty()) return std::nullopt;
        return p;
    }

    FixtureProcess() = default;
    FixtureProcess(FixtureProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), url_(std::move(o.url_)) {}
    ~FixtureProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

}  // namespace bench
