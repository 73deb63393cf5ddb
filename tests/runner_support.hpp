#pragma once
// Runs the headless runner as a child process (the library entry runs once per process) and
// collects what it printed.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace ks_test {

struct RunResult {
    int status = -1;
    std::string out;  // standard output: info lines of the client's log and the runner's summary
    std::string err;  // standard error: message boxes and the terminal's error lines
    std::string log;  // this launch's part of the client's log file

    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) ++n;
        return n;
    }
    std::size_t message_boxes() const {
        std::size_t n = 0;
        for (auto pos = err.find("[message box]"); pos != std::string::npos; pos = err.find("[message box]", pos + 1)) ++n;
        return n;
    }
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fresh folder that plays the client library's folder.
class ClientDir {
public:
    explicit ClientDir(const std::string& name, const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : path_(base / ("ks-it-" + std::to_string(::getpid()) + "-" + name)) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ClientDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& file, const std::string& text) const { std::ofstream(path_ / file) << text; }

private:
    std::filesystem::path path_;
};

// How the runner's process is started, where it differs from the test's own.
struct RunnerProcess {
    // "NAME=value" sets a variable of the environment; a bare "NAME" removes it.
    std::vector<std::string> env;
    // The working directory (the test's own when empty).
    std::filesystem::path cwd;
};

inline RunResult run_runner(const ClientDir& dir, const std::vector<std::string>& args, const RunnerProcess& process = {}) {
    static int n = 0;
    auto out = dir.path() / ("runner-out-" + std::to_string(n));
    auto err = dir.path() / ("runner-err-" + std::to_string(n++));
    std::string cmd;
    if (!process.cwd.empty()) cmd += "cd '" + process.cwd.string() + "' && ";
    if (!process.env.empty()) {
        // env takes its removals before its settings.
        cmd += "env";
        for (const auto& e : process.env) {
            if (e.find('=') == std::string::npos) cmd += " -u '" + e + "'";
        }
        for (const auto& e : process.env) {
            if (e.find('=') != std::string::npos) cmd += " '" + e + "'";
        }
        cmd += " ";
    }
    cmd += std::string("'") + KS_RUNNER + "' --client-dir '" + dir.path().string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
    RunResult r;
    r.status = std::system(cmd.c_str());
    r.out = slurp(out);
    r.err = slurp(err);
    std::error_code no_log;  // a runner that ended before the client started has none
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log", no_log)) r.log += slurp(entry.path());
    return r;
}

}  // namespace ks_test
