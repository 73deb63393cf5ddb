#include "platform/host/sim/threads.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace platform::host::sim {

namespace {

namespace fs = std::filesystem;

// utime and stime from a thread's stat line: the 14th and 15th fields, counted after the name's
// closing parenthesis (a name may hold spaces and parentheses).
bool read_stat(const fs::path& file, ThreadFigures& f) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    if (!(rest >> utime >> stime)) return false;
    f.cpu_ticks = utime + stime;
    return true;
}

bool read_status(const fs::path& file, ThreadFigures& f) {
    std::ifstream in(file);
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        auto value = [&](std::string_view key) { return std::stoull(line.substr(key.size())); };
        if (line.starts_with("voluntary_ctxt_switches:")) {
            f.voluntary = value("voluntary_ctxt_switches:");
            any = true;
        } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
            f.nonvoluntary = value("nonvoluntary_ctxt_switches:");
        }
    }
    return any;
}

}  // namespace

std::vector<ThreadFigures> thread_figures() {
    std::vector<ThreadFigures> threads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
        ThreadFigures f;
        try {
            f.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        } catch (...) {
            continue;
        }
        // The name as the kernel keeps it (status escapes some characters of it; comm does not).
        if (std::ifstream comm(entry.path() / "comm"); comm) std::getline(comm, f.name);
        if (!read_stat(entry.path() / "stat", f) || !read_status(entry.path() / "status", f)) continue;
        threads.push_back(std::move(f));
    }
    return threads;
}

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    for (const auto& f : thread_figures()) ids.insert(f.tid);
    return ids;
}

double clock_ticks_per_second() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace platform::host::sim
