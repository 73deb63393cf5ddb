#pragma once
// What the harnesses read of their own process from the kernel, and how they start a run of
// theirs in a process of its own.

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// VmRSS and VmHWM of this process, in MiB.
inline std::pair<double, double> resident_mib() {
    std::ifstream in("/proc/self/status");
    double rss = 0, hwm = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
        if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024.0;
    }
    return {rss, hwm};
}

// This thread's CPU time: the task runs on it, so a frame's share is the task's own work.
inline double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The machine's one-minute load average: runnable threads of every process, against its cores.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// Runs this program again with `args` (args[0] is the program) in a child process whose output
// goes to `dir`/console.log; returns its exit status.
inline int run_self(std::vector<std::string> args, const std::filesystem::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open((dir / "console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace bench
